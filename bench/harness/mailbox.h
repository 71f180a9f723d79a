// Counted items handed from one thread to another, which sleeps on a
// condition variable until one is there: the cheapest blocking hand-off, for
// the raw programs that hand work between threads as the library does.
#pragma once

#include <chrono>
#include <condition_variable>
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
        if (sleeper) arrived.notify_one();
    }
    // Takes one item; false once closed with nothing left, or after a second
    // without one.
    bool take() { return takeUpTo(1) == 1; }
    // Takes what waits, up to most; 0 as take's false.
    long takeUpTo(long most) {
        std::unique_lock<std::mutex> guard(lock);
        if (items == 0 && !closed) {
            sleeping = true;
            arrived.wait_for(guard, std::chrono::seconds(1), [this] { return items > 0 || closed; });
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
        arrived.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    long items = 0;
    bool sleeping = false;
    bool closed = false;
};

}  // namespace bench
