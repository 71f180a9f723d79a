#include "base/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

// Pushes and pops in a pattern that wraps the ring and grows it while
// wrapped; the queue must answer as a std::deque does at every step.
TEST(RingQueue, KeepsFirstInFirstOutAcrossWrapsAndGrowth) {
    mutual::RingQueue<int> ring;
    std::deque<int> reference;
    int next = 0;
    for (int round = 0; round < 200; ++round) {
        const int pushes = round % 7 + 1;
        const int pops = round % 5;
        for (int i = 0; i < pushes; ++i) {
            ring.push_back(next);
            reference.push_back(next++);
        }
        for (int i = 0; i < pops && !reference.empty(); ++i) {
            ASSERT_EQ(ring.front(), reference.front());
            ring.pop_front();
            reference.pop_front();
        }
        ASSERT_EQ(ring.size(), reference.size());
        ASSERT_EQ(ring.back(), reference.back());
        std::size_t index = 0;
        for (int value : ring) ASSERT_EQ(value, reference[index++]);
    }
}

TEST(RingQueue, ClearEmptiesAndTheRingIsReused) {
    mutual::RingQueue<int> ring;
    for (int i = 0; i < 40; ++i) ring.push_back(i);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.begin(), ring.end());
    ring.push_back(7);
    EXPECT_EQ(ring.front(), 7);
    EXPECT_EQ(ring.size(), 1u);
}

}  // namespace
