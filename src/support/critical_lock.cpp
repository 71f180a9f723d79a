/*
 * Wraps one platform lock, made at construction and destroyed with the object, when no thread may
 * still use it.
 */
#include "mutual/critical_lock.h"

#include "platform/system.h"

CCriticalLock::CCriticalLock() : impl(mutual::platform::lockCreate()) {}

CCriticalLock::~CCriticalLock() { mutual::platform::lockDestroy(impl); }

void CCriticalLock::lock() { mutual::platform::lockAcquire(impl); }

void CCriticalLock::unlock() { mutual::platform::lockRelease(impl); }
