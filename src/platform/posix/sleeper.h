// The wait of a message queue whose owner watches no socket: the owner sleeps
// under the queue's lock until woken or the time is up. On Linux a futex word
// the waker bumps: the sleeper takes the lock back with one atomic step after
// the wake-up, where a condition variable's waiter takes it back marked as
// contended, so that its next unlock costs a system call of its own.
// Elsewhere a condition variable.
#pragma once

#include <mutex>

#if defined(__linux__)
#include <atomic>
#include <cstdint>
#else
#include <condition_variable>
#endif

namespace mutual::platform::posix {

class Sleeper {
public:
    // lock is held; it is released while sleeping and held again on return.
    // timeoutMs -1: without limit. May come back early: the caller looks
    // again at what it waits for.
    void wait(std::unique_lock<std::mutex>& lock, int timeoutMs);
    // Wakes every sleeper whose wait began before this call; called with the
    // queue's lock released, after the change was made under it.
    void wakeAll();

private:
#if defined(__linux__)
    std::atomic<std::uint32_t> wakeCount{0};
#else
    std::condition_variable condition;
#endif
};

}  // namespace mutual::platform::posix
