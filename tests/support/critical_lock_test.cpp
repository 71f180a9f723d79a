// CCriticalLock's exclusion and re-entrancy.
#include "mutual/critical_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Reading and writing the counter are separate steps, so two threads inside the lock at once could
// both read 5 and both store 6. One lost increment leaves the total below 160000.
TEST(CriticalLock, KeepsThreadsApart) {
    CCriticalLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.lock();
                long seen = counter;
                counter = seen + 1;
                lock.unlock();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 8 * 20000);
}

TEST(CriticalLock, OwnerMustUnlockAsOftenAsItLocked) {
    CCriticalLock lock;
    lock.lock();
    lock.lock();  // re-entrant: the owner does not block itself

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool acquired = false;
    // The two flags are guarded by their own mutex, not by the lock under test, so the main thread
    // can watch progress while this thread is blocked.
    std::thread other([&] {
        {
            std::lock_guard<std::mutex> hold(mutex);
            started = true;
        }
        changed.notify_all();
        lock.lock();
        {
            std::lock_guard<std::mutex> hold(mutex);
            acquired = true;
        }
        changed.notify_all();
        lock.unlock();
    });

    std::unique_lock<std::mutex> wait(mutex);
    // Waiting releases the mutex so the other thread can set its flag. This shows that it is
    // running, not that it has already reached the lock.
    ASSERT_TRUE(changed.wait_for(wait, 10s, [&] { return started; }));
    lock.unlock();
    // Still held once: the other thread must not get in.
    EXPECT_FALSE(changed.wait_for(wait, 200ms, [&] { return acquired; }));
    wait.unlock();
    lock.unlock();
    // The predicate is checked before sleeping, so an acquisition that happened before this line
    // is still seen.
    wait.lock();
    EXPECT_TRUE(changed.wait_for(wait, 10s, [&] { return acquired; }));
    wait.unlock();
    other.join();
}

}  // namespace
