// PacketPool: size classes, batch growth, first-in first-out reuse, foreign
// packets, the outstanding count under concurrent use, misuse that is
// refused, and growth that fails.
#include "support/packet_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kit/heap_probe.h"

namespace {

using mutual::PacketPool;
using mutual::test::heap::FailingAllocations;

struct SizeCase {
    unsigned short length;
    int capacity;  // 0: no packet
};

class PoolSizeClass : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PoolSizeClass, TakesTheSmallestClassAboveTheLength) {
    PacketPool pool;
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

INSTANTIATE_TEST_SUITE_P(Lengths, PoolSizeClass,
                         ::testing::Values(SizeCase{0, 16}, SizeCase{15, 16}, SizeCase{16, 48}, SizeCase{47, 48},
                                           SizeCase{48, 128}, SizeCase{127, 128}, SizeCase{128, 256},
                                           SizeCase{255, 256}, SizeCase{256, 512}, SizeCase{511, 512},
                                           SizeCase{512, 1024}, SizeCase{1023, 1024}, SizeCase{1024, 0},
                                           SizeCase{65535, 0}));

TEST(PacketPool, SmallPacketsAreMadeTenAtATime) {
    PacketPool pool;
    std::vector<CPacket*> taken;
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
    PacketPool pool;
    CPacket* first = pool.take(100);
    EXPECT_EQ(pool.made(), 1u);
    CPacket* second = pool.take(100);
    CPacket* third = pool.take(120);
    EXPECT_EQ(pool.made(), 3u);
    pool.give(first);
    pool.give(second);
    pool.give(third);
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
    PacketPool pool;
    CPacket* a = pool.take(200);
    CPacket* b = pool.take(200);
    CPacket* c = pool.take(200);
    pool.give(b);
    pool.give(c);
    pool.give(a);
    EXPECT_EQ(pool.take(130), b);
    EXPECT_EQ(pool.take(130), c);
    EXPECT_EQ(pool.take(130), a);
    pool.give(a);
    pool.give(b);
    pool.give(c);
}

TEST(PacketPool, ATakenPacketKeepsWhatItsLastUserLeft) {
    PacketPool pool;
    CPacket* packet = pool.take(20);
    packet->ip = 0x0701A8C0;
    packet->port = 0x8813;
    packet->retries = 3;
    packet->interval = 2;
    packet->length = 4;
    std::memcpy(packet->data, "\x01\x02\x03\x04", 4);
    pool.give(packet);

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
    PacketPool pool;
    pool.give(new CPacket(100));  // the leak checker proves it is freed
    EXPECT_EQ(pool.made(), 0u);
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(pool.take(99)->capacity, 128);  // and it is not handed out
    EXPECT_EQ(pool.made(), 1u);
}

TEST(PacketPool, AForeignPacketOfAClassIsLentOutWithoutCountingAsMade) {
    auto* foreign = new CPacket(256);
    {
        PacketPool pool;
        CPacket* own = pool.take(200);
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
    delete foreign;
}

TEST(PacketPool, DestructionFreesPacketsStillOut) {
    auto pool = std::make_unique<PacketPool>();
    CPacket* held = pool->take(500);
    held->length = 1;
    pool->take(5);
    EXPECT_EQ(pool->outstanding(), 2u);
    pool.reset();  // the leak checker fails the run if either packet survives
}

TEST(PacketPool, FreeAllEmptiesThePool) {
    PacketPool pool;
    CPacket* packet = pool.take(40);
    pool.give(packet);
    pool.take(1000);
    pool.freeAll();
    EXPECT_EQ(pool.made(), 0u);
    EXPECT_EQ(pool.outstanding(), 0u);
    CPacket* fresh = pool.take(40);
    EXPECT_EQ(pool.made(), 1u);
    pool.give(fresh);
}

TEST(PacketPool, OutstandingStaysExactUnderConcurrentUse) {
    PacketPool pool;
    constexpr int kThreads = 8;
    constexpr int kHeld = 5;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, t] {
            CPacket* held[kHeld];
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kHeld; ++i) {
                    held[i] = pool.take(static_cast<unsigned short>((t * 131 + round * 7 + i * 29) % 1024));
                    held[i]->data[0] = static_cast<std::uint8_t>(t);
                }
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
    EXPECT_LE(pool.made(), static_cast<std::size_t>(kThreads * kHeld + 10) * PacketPool::kClassCount);
}

// The same packet given back by two threads at once is filed once: the other
// give is refused, and the packet is handed out once afterwards.
TEST(PacketPool, ARacingDoubleGiveIsFiledOnce) {
    PacketPool pool;
    constexpr int kRounds = 500;
    int filedTwice = 0;
    for (int round = 0; round < kRounds; ++round) {
        CPacket* packet = pool.take(100);
        std::atomic<int> filed{0};
        std::atomic<bool> go{false};
        auto giveBack = [&] {
            while (!go.load()) {
            }
            if (pool.giveToOwner(packet)) ++filed;
        };
        std::thread first(giveBack);
        std::thread second(giveBack);
        go = true;
        first.join();
        second.join();
        if (filed.load() != 1) ++filedTwice;
        CPacket* again = pool.take(100);
        CPacket* other = pool.take(100);
        EXPECT_NE(again, other);
        pool.give(again);
        pool.give(other);
    }
    EXPECT_EQ(filedTwice, 0);
    EXPECT_EQ(pool.refusedGives(), static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(pool.outstanding(), 0u);
}

// Packets given where they do not belong. The owner made the packet (when
// there is one); the giver is the pool it is given to.
enum class Source { OwnersPacket, AlreadyGivenBack, MadeByNoPool, OfAPoolThatIsGone, Null };
enum class Giver { Owner, AnotherPool };
enum class Way { Give, GiveToOwner };

struct Misuse {
    const char* name;
    Source source;
    Giver giver;
    Way way;
    bool filed;  // back in its owner's free list; otherwise refused and left alone
};

class PoolMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(PoolMisuse, IsFiledInItsOwnPoolOrRefusedUntouched) {
    const Misuse& misuse = GetParam();
    auto owner = std::make_unique<PacketPool>();
    PacketPool another;
    CPacket* packet = nullptr;
    std::unique_ptr<CPacket> madeByNoPool;
    switch (misuse.source) {
        case Source::OwnersPacket:
            packet = owner->take(100);
            break;
        case Source::AlreadyGivenBack:
            packet = owner->take(100);
            owner->give(packet);
            break;
        case Source::MadeByNoPool:
            madeByNoPool = std::make_unique<CPacket>(128);
            packet = madeByNoPool.get();
            packet->length = 77;
            break;
        case Source::OfAPoolThatIsGone:
            packet = owner->take(100);
            owner.reset();  // frees the packet: the sanitizer reports any touch of it
            break;
        case Source::Null:
            break;
    }
    PacketPool& giver = misuse.giver == Giver::Owner ? *owner : another;
    bool answer = true;
    if (misuse.way == Way::Give) {
        giver.give(packet);
    } else {
        answer = giver.giveToOwner(packet);
    }

    if (misuse.way == Way::GiveToOwner) {
        EXPECT_EQ(answer, misuse.filed);
    }
    EXPECT_EQ(giver.refusedGives(), misuse.filed ? 0u : 1u);
    EXPECT_EQ(another.made(), 0u);  // nothing was ever filed in the wrong pool
    EXPECT_EQ(another.outstanding(), 0u);
    if (owner != nullptr) {
        EXPECT_EQ(owner->outstanding(), 0u);
        if (packet != nullptr && misuse.source != Source::MadeByNoPool) {
            // Handed out once, and only by its own pool.
            EXPECT_EQ(owner->take(100), packet);
            EXPECT_NE(owner->take(100), packet);
        }
    }
    if (misuse.source != Source::OfAPoolThatIsGone && misuse.source != Source::MadeByNoPool) {
        EXPECT_NE(another.take(100), packet);
    }
    if (madeByNoPool != nullptr) {
        EXPECT_EQ(packet->length, 77);  // left as it was, and still its maker's to delete
        EXPECT_NE(another.take(100), packet);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolMisuse,
    ::testing::Values(
        Misuse{"AnotherPoolsPacketByGive", Source::OwnersPacket, Giver::AnotherPool, Way::Give, true},
        Misuse{"AnotherPoolsPacketByGiveToOwner", Source::OwnersPacket, Giver::AnotherPool, Way::GiveToOwner, true},
        Misuse{"OwnPacketByGiveToOwner", Source::OwnersPacket, Giver::Owner, Way::GiveToOwner, true},
        Misuse{"SecondGive", Source::AlreadyGivenBack, Giver::Owner, Way::Give, false},
        Misuse{"SecondGiveToOwner", Source::AlreadyGivenBack, Giver::Owner, Way::GiveToOwner, false},
        Misuse{"SecondGiveThroughAnotherPool", Source::AlreadyGivenBack, Giver::AnotherPool, Way::Give, false},
        Misuse{"SecondGiveToOwnerThroughAnotherPool", Source::AlreadyGivenBack, Giver::AnotherPool,
               Way::GiveToOwner, false},
        Misuse{"PacketNoPoolMade", Source::MadeByNoPool, Giver::AnotherPool, Way::GiveToOwner, false},
        Misuse{"PacketOfAPoolThatIsGone", Source::OfAPoolThatIsGone, Giver::AnotherPool, Way::GiveToOwner, false},
        Misuse{"NullByGive", Source::Null, Giver::AnotherPool, Way::Give, false},
        Misuse{"NullByGiveToOwner", Source::Null, Giver::AnotherPool, Way::GiveToOwner, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketPool, ALentPacketGoesBackToThePoolThatLentIt) {
    auto* lent = new CPacket(48);
    {
        PacketPool lender;
        PacketPool another;
        lender.give(lent);
        EXPECT_EQ(lender.take(20), lent);
        EXPECT_TRUE(another.giveToOwner(lent));  // the application returned it to the wrong object
        EXPECT_EQ(lender.take(20), lent);
        another.give(lent);
        lender.give(lent);  // twice
        EXPECT_EQ(lender.refusedGives(), 1u);
    }
    delete lent;  // still its maker's
}

// Packets handed between two pools from several threads at once, each going
// back through the wrong pool: every one ends in its own pool.
TEST(PacketPool, PacketsGivenToTheWrongPoolFromManyThreadsEndInTheirOwn) {
    PacketPool first;
    PacketPool second;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            PacketPool& from = t % 2 == 0 ? first : second;
            PacketPool& to = t % 2 == 0 ? second : first;
            for (int round = 0; round < 2000; ++round) {
                CPacket* packet = from.take(static_cast<unsigned short>(round % 300));
                if (round % 2 == 0) {
                    to.give(packet);
                } else {
                    EXPECT_TRUE(to.giveToOwner(packet));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(first.outstanding(), 0u);
    EXPECT_EQ(second.outstanding(), 0u);
    EXPECT_EQ(first.refusedGives() + second.refusedGives(), 0u);
}

// Growth fails after 0, 1, 2, ... successful allocations: take answers a
// packet or null, counts the failure, and the pool stays whole and usable
// (the leak checker sees every packet freed once).
TEST(PacketPool, GrowthThatCannotAllocateAnswersNull) {
    for (int succeeding = 0; succeeding < 30; ++succeeding) {
        for (unsigned short length : {5, 100}) {
            PacketPool pool;
            CPacket* held = pool.take(length);  // the registry and the lists have room already
            CPacket* packet;
            {
                FailingAllocations failing(succeeding);
                packet = pool.take(length);
            }
            if (packet == nullptr) {
                EXPECT_GE(pool.allocationFailures(), 1u) << succeeding;
                EXPECT_EQ(pool.outstanding(), 1u);
            } else {
                EXPECT_NE(packet, held);
                EXPECT_EQ(pool.outstanding(), 2u);
                pool.give(packet);
            }
            pool.give(held);
            EXPECT_EQ(pool.outstanding(), 0u);
            std::vector<CPacket*> taken;
            for (int i = 0; i < 25; ++i) taken.push_back(pool.take(length));
            for (CPacket* again : taken) {
                ASSERT_NE(again, nullptr);
                pool.give(again);
            }
            EXPECT_EQ(pool.outstanding(), 0u);
            EXPECT_EQ(pool.refusedGives(), 0u);
        }
    }
}

}  // namespace
