#include "platform/posix/sleeper.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#else
#include <chrono>
#endif

namespace mutual::platform::posix {

#if defined(__linux__)

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the futex word is the atomic itself");

void Sleeper::wait(std::unique_lock<std::mutex>& lock, int timeoutMs) {
    // Read under the lock: a waker that changes the queue after this moment
    // bumps the count after it, so the futex either sees the new count and
    // does not sleep, or is woken.
    const std::uint32_t seen = wakeCount.load(std::memory_order_acquire);
    timespec limit{};
    if (timeoutMs >= 0) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    }
    lock.unlock();
    // An interruption or a count already moved comes back early: the caller looks again.
    ::syscall(SYS_futex, &wakeCount, FUTEX_WAIT_PRIVATE, seen, timeoutMs >= 0 ? &limit : nullptr, nullptr, 0);
    lock.lock();
}

void Sleeper::wakeAll() {
    wakeCount.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, &wakeCount, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

#else

void Sleeper::wait(std::unique_lock<std::mutex>& lock, int timeoutMs) {
    if (timeoutMs < 0) {
        condition.wait(lock);
    } else {
        condition.wait_for(lock, std::chrono::milliseconds(timeoutMs));
    }
}

void Sleeper::wakeAll() { condition.notify_all(); }

#endif

}  // namespace mutual::platform::posix
