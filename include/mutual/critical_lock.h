// A recursive mutual-exclusion lock.
#pragma once

#include "mutual/export.h"

class MUTUAL_API CCriticalLock {
public:
    CCriticalLock();
    ~CCriticalLock();
    CCriticalLock(const CCriticalLock&) = delete;
    CCriticalLock& operator=(const CCriticalLock&) = delete;

    // Waits until the calling thread owns the lock; re-entrant, each lock
    // needs its own unlock.
    void lock();
    void unlock();

private:
    void* impl;
};
