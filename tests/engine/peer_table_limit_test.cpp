// The peer table at its channel limit and when memory runs out: the scratch
// channel for frames of new peers, the channel a request takes, channels
// that cannot be added, and allocations that fail at every step of making,
// reassigning and queueing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/peer_table.h"
#include "kit/acting_table.h"
#include "kit/heap_probe.h"

namespace {

using mutual::PeerChannel;
using mutual::PeerTable;
using mutual::test::heap::FailingAllocations;

enum class Kind { Send, Release, GiveUp };

struct Event {
    Kind kind;
    std::uint32_t ip;
    std::uint16_t port;
    const CPacket* packet;
};

// A request's command type is its first byte; the response's has bit 7 set.
class RecordingTable : public mutual::test::ActingTable {
public:
    void releasePacket(CPacket* packet) override {
        events.push_back({Kind::Release, 0, 0, packet});
        pool.give(packet);
    }
    void sendRaw(unsigned long ip, unsigned short port, const unsigned char*, unsigned short) override {
        events.push_back({Kind::Send, static_cast<std::uint32_t>(ip), port, nullptr});
    }
    bool isResponse(CPacket* request, unsigned char cmdType) override { return (request->data[0] | 0x80) == cmdType; }
    void onGiveUp(CPacket* request) override {
        events.push_back({Kind::GiveUp, 0, 0, request});
        pool.give(request);
    }
    std::size_t count(Kind kind) const {
        std::size_t n = 0;
        for (const Event& event : events) n += event.kind == kind ? 1 : 0;
        return n;
    }
    std::vector<Event> events;
};

std::uint32_t ipv4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char octets[4] = {a, b, c, d};
    std::uint32_t value;
    std::memcpy(&value, octets, sizeof value);
    return value;
}

std::uint32_t peer(unsigned char n) { return ipv4(10, 0, 0, n); }

class PeerTableLimit : public ::testing::Test {
protected:
    CPacket* request(unsigned char cmdType) {
        CPacket* packet = table.pool.take(8);
        packet->data[0] = cmdType;
        packet->length = 8;
        packet->retries = 3;
        packet->interval = 1;
        return packet;
    }
    void passes(int count) {
        for (int i = 0; i < count; ++i) table.tickAll();
    }

    RecordingTable table;
};

TEST_F(PeerTableLimit, TheDefaultIs65536Channels) {
    EXPECT_EQ(table.channelLimit(), PeerTable::kDefaultChannelLimit);
    EXPECT_EQ(PeerTable::kDefaultChannelLimit, 65536u);
}

TEST_F(PeerTableLimit, AtTheLimitAFrameOfANewPeerGetsTheScratchChannel) {
    table.setChannelLimit(2);
    PeerChannel* first = table.findOrCreateChannel(peer(1), 1);
    PeerChannel* second = table.findOrCreateChannel(peer(2), 2);
    for (unsigned char n = 3; n <= 5; ++n) {
        PeerChannel* scratch = table.findOrCreateChannel(peer(n), n);
        ASSERT_TRUE(table.isScratch(scratch));
        EXPECT_EQ(scratch->ip, peer(n));  // so that an acknowledgement built in it goes to this peer
        EXPECT_EQ(scratch->port, n);
        EXPECT_TRUE(scratch->requests.empty());
        EXPECT_EQ(table.findChannel(peer(n), n), nullptr);
    }
    EXPECT_EQ(table.framesPastLimit(), 3u);
    EXPECT_EQ(table.channels.size(), 2u);
    EXPECT_EQ(table.findOrCreateChannel(peer(1), 1), first);  // known peers keep their channels
    EXPECT_EQ(table.findOrCreateChannel(peer(2), 2), second);
    EXPECT_FALSE(table.isScratch(first));
    EXPECT_EQ(table.framesPastLimit(), 3u);
}

TEST_F(PeerTableLimit, TheScratchChannelCanAnswerOnlyABroadcastRequest) {
    table.setChannelLimit(1);
    CPacket* sent = request(0x05);
    table.queue(table.findOrCreateChannel(ipv4(10, 0, 0, 255), 0x1000), sent);
    PeerChannel* otherPort = table.findOrCreateChannel(peer(7), 0x2000);
    ASSERT_TRUE(table.isScratch(otherPort));
    EXPECT_FALSE(table.match(otherPort, 0x85));
    PeerChannel* samePort = table.findOrCreateChannel(peer(8), 0x1000);
    ASSERT_TRUE(table.isScratch(samePort));
    EXPECT_FALSE(table.match(samePort, 0x86));
    EXPECT_TRUE(table.match(samePort, 0x85));
    ASSERT_EQ(table.count(Kind::Release), 1u);
    EXPECT_EQ(table.events.back().packet, sent);
    EXPECT_EQ(table.requestsAnswered(), 1u);
    EXPECT_EQ(table.queuedRequests(), 0u);
}

TEST_F(PeerTableLimit, ARequestQueuedOnTheScratchChannelIsGivenUpAtOnce) {
    table.setChannelLimit(0);
    CPacket* refused = request(0x01);
    PeerChannel* scratch = table.findOrCreateChannel(peer(1), 1);
    ASSERT_TRUE(table.isScratch(scratch));
    table.queue(scratch, refused);
    ASSERT_EQ(table.events.size(), 1u);  // never sent
    EXPECT_EQ(table.events[0].kind, Kind::GiveUp);
    EXPECT_EQ(table.events[0].packet, refused);
    EXPECT_TRUE(scratch->requests.empty());
    EXPECT_EQ(table.requestsRefusedAtLimit(), 1u);
    EXPECT_EQ(table.queuedRequests(), 0u);
}

TEST_F(PeerTableLimit, ARequestAtTheLimitTakesTheChannelIdleLongest) {
    table.setChannelLimit(3);
    PeerChannel* a = table.channelForRequest(peer(1), 1);
    PeerChannel* b = table.findOrCreateChannel(peer(2), 2);
    PeerChannel* c = table.findOrCreateChannel(peer(3), 3);
    table.queue(a, request(0x01));
    passes(10);
    ASSERT_TRUE(table.match(a, 0x81));  // a is idle again, since pass 10; b and c since pass 0
    passes(5);

    EXPECT_EQ(table.channelForRequest(peer(4), 4), b);  // idle longest, though not first in the array
    EXPECT_EQ(b->ip, peer(4));
    EXPECT_EQ(table.idleTicks(b), 0);
    EXPECT_EQ(table.findChannel(peer(2), 2), nullptr);
    table.queue(b, request(0x02));
    EXPECT_EQ(table.channelForRequest(peer(5), 5), c);
    table.queue(c, request(0x03));
    EXPECT_EQ(table.channelForRequest(peer(6), 6), a);
    table.queue(a, request(0x04));

    EXPECT_EQ(table.channelForRequest(peer(7), 7), nullptr);  // every channel busy
    EXPECT_EQ(table.requestsRefusedAtLimit(), 1u);
    EXPECT_EQ(table.channels.size(), 3u);
    EXPECT_EQ(table.queuedRequests(), 3u);
}

TEST_F(PeerTableLimit, FramesOfAFloodNeverTakeTheChannelOfARequest) {
    table.setChannelLimit(4);
    for (unsigned char n = 1; n <= 4; ++n) table.findOrCreateChannel(peer(n), n);
    passes(3000);
    // Past 3000 idle passes a frame of a new peer reassigns the earliest
    // idle channel; the application's requests then take what is idle.
    for (unsigned char n = 11; n <= 14; ++n) EXPECT_FALSE(table.isScratch(table.findOrCreateChannel(peer(n), n)));
    EXPECT_TRUE(table.isScratch(table.findOrCreateChannel(peer(15), 15)));
    PeerChannel* own = table.channelForRequest(peer(1), 1);
    ASSERT_NE(own, nullptr);
    CPacket* lasting = request(0x01);
    lasting->retries = 255;
    lasting->interval = 255;  // outlasts the passes below
    table.queue(own, lasting);
    passes(3000);
    for (unsigned char n = 21; n <= 30; ++n) table.findOrCreateChannel(peer(n), n);
    EXPECT_EQ(table.findChannel(peer(1), 1), own);  // busy: never reassigned
    EXPECT_EQ(own->requests.size(), 1u);
}

TEST_F(PeerTableLimit, AChannelAddedAtTheLimitIsRefusedAndItsRequestsGivenUp) {
    table.setChannelLimit(1);
    table.findOrCreateChannel(peer(1), 1);
    auto* serial = new PeerChannel();
    serial->port = 3;
    CPacket* queued = request(0x01);
    table.queue(serial, queued);  // sent at once, as outside a table
    EXPECT_FALSE(table.add(serial));  // and destroyed: the leak checker proves it
    EXPECT_EQ(table.channels.size(), 1u);
    ASSERT_EQ(table.events.size(), 2u);
    EXPECT_EQ(table.events[1].kind, Kind::GiveUp);
    EXPECT_EQ(table.events[1].packet, queued);
    EXPECT_EQ(table.findChannel(0, 3), nullptr);
}

TEST_F(PeerTableLimit, LoweringTheLimitRemovesNoChannel) {
    PeerChannel* kept = table.findOrCreateChannel(peer(1), 1);
    table.findOrCreateChannel(peer(2), 2);
    table.findOrCreateChannel(peer(3), 3);
    table.setChannelLimit(1);
    EXPECT_EQ(table.channelLimit(), 1u);
    EXPECT_EQ(table.channels.size(), 3u);
    EXPECT_EQ(table.findOrCreateChannel(peer(1), 1), kept);
    EXPECT_TRUE(table.isScratch(table.findOrCreateChannel(peer(4), 4)));
}

// Every lookup the table answers from its indexes, against a scan.
void expectIndexesAgreeWithTheArray(PeerTable& table, const std::vector<std::pair<std::uint32_t, std::uint16_t>>& peers) {
    for (const auto& [ip, port] : peers) {
        PeerChannel* scanned = nullptr;
        for (PeerChannel* channel : table.channels) {
            if (channel->ip == ip && channel->port == port) {
                scanned = channel;
                break;
            }
        }
        ASSERT_EQ(table.findChannel(ip, port), scanned) << std::hex << ip << ":" << port;
        PeerChannel* broadcast = nullptr;
        for (PeerChannel* channel : table.channels) {
            if (channel->port == port && channel->isBroadcast()) {
                broadcast = channel;
                break;
            }
        }
        ASSERT_EQ(table.findBroadcastChannel(port), broadcast);
    }
}

// Allocations fail after 0, 1, 2, ... successes while a channel is made or
// reassigned (broadcast addresses too, which have an index of their own):
// each attempt either succeeds whole or leaves the table as it was, answers
// the scratch channel, and counts the failure.
TEST_F(PeerTableLimit, AChannelThatCannotBeAllocatedLeavesTheTableAsItWas) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> peers;
    int failures = 0;
    for (int succeeding = 0; succeeding < 12; ++succeeding) {
        for (int broadcast = 0; broadcast < 2; ++broadcast) {
            const std::uint32_t ip = ipv4(10, 1, static_cast<unsigned char>(succeeding), broadcast ? 255 : 1);
            const std::uint16_t port = static_cast<std::uint16_t>(1 + succeeding % 2);
            peers.emplace_back(ip, port);
            const std::size_t before = table.channels.size();
            const std::uint64_t failedBefore = table.allocationFailures();
            PeerChannel* channel;
            {
                FailingAllocations failing(succeeding);
                channel = table.findOrCreateChannel(ip, port);
            }
            if (table.isScratch(channel)) {
                ++failures;
                EXPECT_EQ(table.channels.size(), before);
                EXPECT_GT(table.allocationFailures(), failedBefore);
                EXPECT_EQ(table.framesPastLimit(), 0u);
            } else {
                EXPECT_EQ(table.channels.size(), before + 1);
                EXPECT_EQ(channel, table.channels.back());
            }
            expectIndexesAgreeWithTheArray(table, peers);
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 24);  // the later attempts had enough

    // Reassignment: the new address is indexed before the old one is left.
    passes(3000);
    failures = 0;
    for (int succeeding = 0; succeeding < 6; ++succeeding) {
        for (int broadcast = 0; broadcast < 2; ++broadcast) {
            const std::uint32_t ip = ipv4(10, 2, static_cast<unsigned char>(succeeding), broadcast ? 255 : 1);
            peers.emplace_back(ip, 1);
            const std::size_t before = table.channels.size();
            PeerChannel* channel;
            {
                FailingAllocations failing(succeeding);
                channel = table.findOrCreateChannel(ip, 1);
            }
            EXPECT_EQ(table.channels.size(), before);
            failures += table.isScratch(channel) ? 1 : 0;
            expectIndexesAgreeWithTheArray(table, peers);
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 12);
}

TEST_F(PeerTableLimit, ARequestWithNoChannelToBeHadIsRefusedWithoutAChange) {
    PeerChannel* idle = table.findOrCreateChannel(peer(1), 1);
    PeerChannel* answer;
    {
        FailingAllocations failing;
        answer = table.channelForRequest(peer(2), 2);
    }
    EXPECT_EQ(answer, nullptr);
    EXPECT_GE(table.allocationFailures(), 1u);
    EXPECT_EQ(table.requestsRefusedAtLimit(), 0u);  // not the limit: memory
    EXPECT_EQ(table.findChannel(peer(1), 1), idle);
    EXPECT_EQ(table.channels.size(), 1u);

    // Once allocations work again, at the limit, the idle channel serves.
    table.setChannelLimit(1);
    EXPECT_EQ(table.channelForRequest(peer(2), 2), idle);
}

TEST_F(PeerTableLimit, ARequestThatCannotBeQueuedIsGivenUpAtOnce) {
    PeerChannel* channel = table.channelForRequest(peer(1), 1);
    std::vector<CPacket*> queued;
    // The queue's first ring holds 16; the 17th request needs a larger one.
    for (int i = 0; i < 16; ++i) {
        queued.push_back(request(0x01));
        table.queue(channel, queued.back());
    }
    CPacket* extra = request(0x02);
    table.events.clear();
    {
        FailingAllocations failing;
        table.queue(channel, extra);
    }
    ASSERT_EQ(table.events.size(), 1u);
    EXPECT_EQ(table.events[0].kind, Kind::GiveUp);
    EXPECT_EQ(table.events[0].packet, extra);
    EXPECT_EQ(table.allocationFailures(), 1u);
    EXPECT_EQ(table.queuedRequests(), 16u);
    ASSERT_EQ(channel->requests.size(), 16u);
    EXPECT_EQ(channel->requests.front(), queued.front());
}

TEST_F(PeerTableLimit, AChannelThatCannotBeAddedIsDestroyed) {
    auto* serial = new PeerChannel();
    serial->port = 3;
    bool added;
    {
        FailingAllocations failing;
        added = table.add(serial);
    }
    EXPECT_FALSE(added);  // the leak checker proves the channel is gone
    EXPECT_TRUE(table.channels.empty());
    EXPECT_EQ(table.findChannel(0, 3), nullptr);
    EXPECT_GE(table.allocationFailures(), 1u);
}

}  // namespace
