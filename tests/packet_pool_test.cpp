// CPacketPool: size classes, batch growth, first-in first-out reuse, foreign
// packets and the outstanding count under concurrent use.
#include "support/packet_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using mutual::CPacketPool;

// Exercises a CPacketPool through take and give, and judges it by pointer identity, packet
// capacity and two counters. made() counts the packets the pool allocated itself, and
// outstanding() counts how many of those are lent out. Each test builds its own pool, so both
// counters start at zero. Most cases run on one thread; the last shares a pool between eight to
// show that lending stays exclusive and the counts stay right.
struct SizeCase {
    unsigned short length;
    int capacity;  // 0: no packet
};

class PoolSizeClass : public ::testing::TestWithParam<SizeCase> {};

// A class serves lengths strictly below its capacity: 15 gets 16 bytes, but 16 moves up to 48.
// From 1024 on no class fits, so take returns null and allocates nothing, and the test must return
// before it touches the packet.
TEST_P(PoolSizeClass, TakesTheSmallestClassAboveTheLength) {
    CPacketPool pool;
    CPacket* packet = pool.take(GetParam().length);
    if (GetParam().capacity == 0) {
        EXPECT_EQ(packet, nullptr);
        EXPECT_EQ(pool.made(), 0u);
        return;
    }
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->capacity, GetParam().capacity);
    EXPECT_EQ(pool.outstanding(), 1u);
    pool.give(packet);
    EXPECT_EQ(pool.outstanding(), 0u);
}

// Lengths come in pairs around each boundary, so an off-by-one in the class choice fails: 47 stays
// in 48, 48 goes to 128. 1023 is the last length served.
INSTANTIATE_TEST_SUITE_P(Lengths, PoolSizeClass,
                         ::testing::Values(SizeCase{0, 16}, SizeCase{15, 16}, SizeCase{16, 48}, SizeCase{47, 48},
                                           SizeCase{48, 128}, SizeCase{127, 128}, SizeCase{128, 256},
                                           SizeCase{255, 256}, SizeCase{256, 512}, SizeCase{511, 512},
                                           SizeCase{512, 1024}, SizeCase{1023, 1024}, SizeCase{1024, 0},
                                           SizeCase{65535, 0}));

TEST(PacketPool, SmallPacketsAreMadeTenAtATime) {
    CPacketPool pool;
    std::vector<CPacket*> taken;
    // The first take makes ten packets and lends one. Nine more takes use up the batch with made()
    // still at 10, and the eleventh, of length 0 but the same class, brings in the second batch.
    taken.push_back(pool.take(3));
    EXPECT_EQ(pool.made(), 10u);
    for (int i = 0; i < 9; ++i) taken.push_back(pool.take(15));
    EXPECT_EQ(pool.made(), 10u);
    EXPECT_EQ(pool.outstanding(), 10u);
    taken.push_back(pool.take(0));
    EXPECT_EQ(pool.made(), 20u);
    EXPECT_EQ(pool.outstanding(), 11u);
    for (CPacket* packet : taken) pool.give(packet);
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST(PacketPool, LargerPacketsAreMadeOneAtATimeUpToThePeak) {
    CPacketPool pool;
    CPacket* first = pool.take(100);
    EXPECT_EQ(pool.made(), 1u);
    CPacket* second = pool.take(100);
    CPacket* third = pool.take(120);
    EXPECT_EQ(pool.made(), 3u);
    pool.give(first);
    pool.give(second);
    pool.give(third);
    // Lengths 50 and 60 belong to the same 128-byte class as 100 and 120, so these rounds draw on
    // the three packets just returned.
    for (int round = 0; round < 5; ++round) {
        CPacket* a = pool.take(50);
        CPacket* b = pool.take(60);
        pool.give(a);
        pool.give(b);
    }
    EXPECT_EQ(pool.made(), 3u);  // two out at a time never needs a fourth
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST(PacketPool, ReusesPacketsInTheOrderTheyCameBack) {
    CPacketPool pool;
    CPacket* a = pool.take(200);
    CPacket* b = pool.take(200);
    CPacket* c = pool.take(200);
    pool.give(b);
    pool.give(c);
    pool.give(a);
    // Lengths 130 and 200 share the 256-byte class, so all three packets wait in one queue.
    // Last-in first-out reuse would give a here instead of b.
    EXPECT_EQ(pool.take(130), b);
    EXPECT_EQ(pool.take(130), c);
    EXPECT_EQ(pool.take(130), a);
    pool.give(a);
    pool.give(b);
    pool.give(c);
}

TEST(PacketPool, ATakenPacketKeepsWhatItsLastUserLeft) {
    CPacketPool pool;
    CPacket* packet = pool.take(20);
    packet->ip = 0x0701A8C0;
    packet->port = 0x8813;
    packet->retries = 3;
    packet->interval = 2;
    packet->length = 4;
    std::memcpy(packet->data, "\x01\x02\x03\x04", 4);
    pool.give(packet);

    // Lengths 20 and 30 both map to 48 bytes, and the pool holds just one such packet, so it must
    // come back. take does not clear it: a caller has to set every field it relies on, length
    // included.
    CPacket* again = pool.take(30);
    ASSERT_EQ(again, packet);
    EXPECT_EQ(again->ip, 0x0701A8C0u);
    EXPECT_EQ(again->port, 0x8813);
    EXPECT_EQ(again->retries, 3);
    EXPECT_EQ(again->interval, 2);
    EXPECT_EQ(again->length, 4);
    EXPECT_EQ(std::memcmp(again->data, "\x01\x02\x03\x04", 4), 0);
    pool.give(again);
}

TEST(PacketPool, AForeignPacketOfNoClassIsDestroyedAtOnce) {
    CPacketPool pool;
    // A capacity of 100 equals no class size, so the packet cannot be filed for reuse. Neither
    // counter may move, as the pool neither made nor lent it.
    pool.give(new CPacket(100));  // the leak checker proves it is freed
    EXPECT_EQ(pool.made(), 0u);
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(pool.take(99)->capacity, 128);  // and it is not handed out
    EXPECT_EQ(pool.made(), 1u);
}

TEST(PacketPool, AForeignPacketOfAClassIsLentOutWithoutCountingAsMade) {
    auto* foreign = new CPacket(256);
    {
        CPacketPool pool;
        CPacket* own = pool.take(200);
        // Capacity 256 is a class size, so this packet joins the free queue ahead of own. The
        // count follows own alone: 1 while it is out, 0 once it is back, whatever happens to the
        // foreign one.
        pool.give(foreign);
        EXPECT_EQ(pool.made(), 1u);
        EXPECT_EQ(pool.outstanding(), 1u);  // does not drop below what is really out
        pool.give(own);
        EXPECT_EQ(pool.outstanding(), 0u);

        EXPECT_EQ(pool.take(200), foreign);  // filed first, so handed out first
        EXPECT_EQ(pool.outstanding(), 0u);
        EXPECT_EQ(pool.take(200), own);
        EXPECT_EQ(pool.outstanding(), 1u);
        pool.give(foreign);
    }
    // The pool frees only what it made: the foreign packet is still ours.
    EXPECT_EQ(foreign->capacity, 256);
    // The delete has to wait until the pool is gone, because the last give left this packet filed
    // in its queue.
    delete foreign;
}

TEST(PacketPool, DestructionFreesPacketsStillOut) {
    auto pool = std::make_unique<CPacketPool>();
    CPacket* held = pool->take(500);
    held->length = 1;
    // This take makes ten small packets and lends one; the nine spares are not outstanding, hence
    // 2 and not 11.
    pool->take(5);
    EXPECT_EQ(pool->outstanding(), 2u);
    pool.reset();  // the leak checker fails the run if either packet survives
}

TEST(PacketPool, FreeAllEmptiesThePool) {
    CPacketPool pool;
    CPacket* packet = pool.take(40);
    pool.give(packet);
    pool.take(1000);
    // One packet is filed and one still lent at this point, so freeAll has to cover both states.
    // The take that follows shows the pool can be used again and counts from zero.
    pool.freeAll();
    EXPECT_EQ(pool.made(), 0u);
    EXPECT_EQ(pool.outstanding(), 0u);
    CPacket* fresh = pool.take(40);
    EXPECT_EQ(pool.made(), 1u);
    pool.give(fresh);
}

TEST(PacketPool, OutstandingStaysExactUnderConcurrentUse) {
    CPacketPool pool;
    constexpr int kThreads = 8;
    constexpr int kHeld = 5;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, t] {
            CPacket* held[kHeld];
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kHeld; ++i) {
                    // The remainder keeps lengths within 0 to 1023, so take always has a class for
                    // them. Thread 0 starts with 0, 29, 58, 87 and 116, which already mixes the
                    // 16, 48 and 128-byte classes.
                    held[i] = pool.take(static_cast<unsigned short>((t * 131 + round * 7 + i * 29) % 1024));
                    held[i]->data[0] = static_cast<std::uint8_t>(t);
                }
                // This thread holds five packets itself, so five is the floor; other threads can
                // raise the figure to 40, which rules out an exact check before the join.
                EXPECT_GE(pool.outstanding(), static_cast<std::size_t>(kHeld));
                for (int i = 0; i < kHeld; ++i) {
                    EXPECT_EQ(held[i]->data[0], t);  // nobody else got the same packet
                    pool.give(held[i]);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(pool.outstanding(), 0u);
    // Never more than kThreads * kHeld out at once; the 16-byte class rounds up to ten.
    EXPECT_LE(pool.made(), static_cast<std::size_t>(kThreads * kHeld + 10) * CPacketPool::kClassCount);
}

}  // namespace
