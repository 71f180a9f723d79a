// Counted items handed from one thread to another, which sleeps until one is
// there: the cheapest blocking hand-off, for the raw programs that hand work
// between threads as the library does. The taker sleeps on a futex word the
// giver bumps (one wake and one wait per hand-over; a condition variable
// costs a third call, the unlock after its waiter took the mutex back).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace bench {

class Mailbox {
public:
    // With wakeNow false the taker is not woken yet: wake() must follow
    // (the caller has more urgent work first).
    void put(long count = 1, bool wakeNow = true) {
        {
            std::lock_guard<std::mutex> guard(lock);
            items += count;
        }
        if (wakeNow) wake();
    }
    void wake() {
        bool sleeper = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            sleeper = sleeping;
        }
        if (sleeper) {
            wakeCount.fetch_add(1, std::memory_order_release);
            ::syscall(SYS_futex, &wakeCount, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        }
    }
    // Takes one item; false once closed with nothing left, or after a second
    // without one.
    bool take() { return takeUpTo(1) == 1; }
    // Takes what waits, up to most; 0 as take's false.
    long takeUpTo(long most) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::unique_lock<std::mutex> guard(lock);
        while (items == 0 && !closed) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec limit{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
            // Read under the lock: a later put bumps the word after it.
            const std::uint32_t seen = wakeCount.load(std::memory_order_acquire);
            sleeping = true;
            guard.unlock();
            ::syscall(SYS_futex, &wakeCount, FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
            guard.lock();
            sleeping = false;
        }
        const long taken = items < most ? items : most;
        items -= taken;
        return taken;
    }
    void close() {
        {
            std::lock_guard<std::mutex> guard(lock);
            closed = true;
        }
        wakeCount.fetch_add(1, std::memory_order_release);
        ::syscall(SYS_futex, &wakeCount, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    std::mutex lock;
    std::atomic<std::uint32_t> wakeCount{0};
    long items = 0;
    bool sleeping = false;
    bool closed = false;
};

}  // namespace bench
