// CPacket construction and CCriticalLock's exclusion and re-entrancy.
#include "mutual/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mutual/critical_lock.h"

namespace {

using namespace std::chrono_literals;

// Checks the state a CPacket is constructed in, then how CCriticalLock treats other threads and
// its own owner. The packet cases fill the buffer up to capacity, so that a memory checker can
// catch one that is too small. The lock cases use a counter that loses updates without exclusion,
// and a second thread whose progress is reported through flags.
TEST(Packet, NewPacketHasZeroFieldsAndItsCapacity) {
    for (int size : {0, 1, 16, 100, 1024, 65535}) {
        SCOPED_TRACE(size);
        CPacket packet(size);
        EXPECT_EQ(packet.capacity, size);
        EXPECT_EQ(packet.length, 0);
        EXPECT_EQ(packet.ip, 0u);
        EXPECT_EQ(packet.port, 0);
        EXPECT_EQ(packet.retries, 0);
        EXPECT_EQ(packet.interval, 0);
        EXPECT_EQ(packet.reserved, 0u);
        ASSERT_NE(packet.data, nullptr);
        std::memset(packet.data, 0xA5, packet.capacity);  // the whole buffer is writable
    }
}

TEST(Packet, CapacityKeepsTheLow16BitsAndTheBufferMatchesIt) {
    // 65536 + 20 is 0x10014, whose low 16 bits are 0x0014, or 20.
    CPacket packet(65536 + 20);
    EXPECT_EQ(packet.capacity, 20);
    std::memset(packet.data, 0, packet.capacity);
}

TEST(CriticalLock, KeepsThreadsApart) {
    CCriticalLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.lock();
                // Read and write are separate steps so that overlapping threads lose an increment:
                // two that both see 5 both store 6, and the total falls short of 160000.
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
    std::thread other([&] {
        {
            // The flag mutex is released before the thread blocks on the lock under test; holding
            // it there would keep the main thread from finishing its waits.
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
    ASSERT_TRUE(changed.wait_for(wait, 10s, [&] { return started; }));
    lock.unlock();
    // Still held once: the other thread must not get in.
    EXPECT_FALSE(changed.wait_for(wait, 200ms, [&] { return acquired; }));
    wait.unlock();
    lock.unlock();
    // The predicate is checked before sleeping, so an acquisition signalled between the unlock and
    // this line is not missed.
    wait.lock();
    EXPECT_TRUE(changed.wait_for(wait, 10s, [&] { return acquired; }));
    // Even after a timed-out wait, the other thread needs this mutex to finish, so it is released
    // before the join.
    wait.unlock();
    other.join();
}

}  // namespace
