// Valid frames from a flood of distinct (spoofed) sources, while the
// application keeps talking to its own peers: the peer table stays within
// its channel limit and its heap stays flat once the limit is reached, every
// frame is still handled with a channel of its own address, and every
// request of the application ends exactly once, answered or given up.
//
// Short form: 200,000 sources; MUTUAL_SOAK=1: 2,000,000.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine/peer_table.h"
#include "kit/acting_table.h"
#include "kit/frames.h"
#include "kit/heap_probe.h"
#include "kit/reliability.h"
#include "kit/wait.h"
#include "kit/kiv_engine.h"

namespace mutual {
namespace {

// Source n of the flood: 11.x.y.z, one port; every 256th is a broadcast
// address, and gets a broadcast channel when it gets a channel at all.
std::uint32_t floodIp(std::uint32_t n) {
    return frames::networkIp(11, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                             static_cast<std::uint8_t>(n));
}
constexpr std::uint16_t kFloodPort = 0x2000;

// The application's own peers: 192.168.0.k, one port.
constexpr int kOwnPeers = 50;
std::uint32_t ownIp(int k) { return frames::networkIp(192, 168, 0, static_cast<std::uint8_t>(k + 1)); }
constexpr std::uint16_t kOwnPort = 0x1388;

// Requests carry their id in bytes 1..4 and their command type in byte 0; the
// table records how each one ended.
class LedgerTable : public mutual::test::ActingTable {
public:
    void releasePacket(CPacket* packet) override {
        ++ended[idOf(packet)].answered;
        pool.give(packet);
    }
    bool isResponse(CPacket* request, unsigned char cmdType) override { return (request->data[0] | 0x80) == cmdType; }
    void onGiveUp(CPacket* request) override {
        ++ended[idOf(request)].givenUp;
        pool.give(request);
    }

    struct Ending {
        int answered = 0;
        int givenUp = 0;
    };
    std::vector<Ending> ended;

private:
    static std::uint32_t idOf(const CPacket* packet) {
        std::uint32_t id;
        std::memcpy(&id, packet->data + 1, sizeof id);
        return id;
    }
};

TEST(PeerFlood, TheTableStaysWithinItsLimitAndLosesNoRequest) {
    const std::uint32_t sources = test::shortOrSoak(200000u, 2000000u);
    LedgerTable table;
    const std::size_t limit = table.channelLimit();
    std::mt19937 random(2024);
    std::uint32_t nextId = 0;
    long long settledHeap = -1;
    long long largestHeap = 0;
    table.ended.reserve(sources / 100 + PeerTable::kReassignIdleTicks + 10);  // the ledger is not the table's heap

    auto queueOwnRequest = [&] {
        const int k = static_cast<int>(random() % kOwnPeers);
        CPacket* request = table.pool.take(8);
        ASSERT_NE(request, nullptr);
        request->data[0] = static_cast<std::uint8_t>(random() % 3 + 1);
        std::memcpy(request->data + 1, &nextId, sizeof nextId);
        request->length = 8;
        request->retries = 2;
        request->interval = 1;
        table.ended.emplace_back();
        ++nextId;
        if (PeerChannel* channel = table.channelForRequest(ownIp(k), kOwnPort)) {
            table.queue(channel, request);
        } else {
            table.onGiveUp(request);  // as the engine does with a request refused at the limit
        }
    };
    // A few of the application's peers answer the request at the head of
    // their queue, most of the time with the right command type.
    auto ownPeersAnswer = [&] {
        for (int i = 0; i < 5; ++i) {
            const int k = static_cast<int>(random() % kOwnPeers);
            PeerChannel* known = table.findChannel(ownIp(k), kOwnPort);
            if (known == nullptr || known->requests.empty()) continue;
            const unsigned char cmdType = random() % 5 == 0 ? 0x84 : (known->requests.front()->data[0] | 0x80);
            PeerChannel* channel = table.findOrCreateChannel(ownIp(k), kOwnPort);
            ASSERT_EQ(channel, known);  // a busy channel is never taken from its peer
            table.match(channel, cmdType);
        }
    };

    auto checkBounds = [&] {
        ASSERT_LE(table.channels.size(), limit);
        if (settledHeap < 0 && table.channels.size() == limit) settledHeap = test::heap::live();
        if (settledHeap >= 0 && test::heap::live() > largestHeap) largestHeap = test::heap::live();
    };
    // One pass of the 100 ms timer for every 100 frames, and a request of
    // the application on each pass.
    auto pass = [&] {
        queueOwnRequest();
        table.tickAll();
        ownPeersAnswer();
    };
    auto flood = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t n = from; n < to; ++n) {
            // What the engine does with a valid request frame: its channel,
            // whose address the acknowledgement goes to.
            PeerChannel* channel = table.findOrCreateChannel(floodIp(n), kFloodPort);
            ASSERT_EQ(channel->ip, floodIp(n));
            ASSERT_EQ(channel->port, kFloodPort);
            if (n % 100 == 0) pass();
            if (n % 1000 == 0) checkBounds();
        }
    };
    // The flood fills the table, pauses long enough for its channels to
    // become reassignable (3000 passes), and comes back with new sources.
    flood(0, sources / 2);
    for (int i = 0; i < PeerTable::kReassignIdleTicks; ++i) pass();
    checkBounds();
    flood(sources / 2, sources);
    // Let every request still queued end.
    for (int i = 0; i < 1000 && table.queuedRequests() > 0; ++i) {
        table.tickAll();
        ownPeersAnswer();
    }

    std::uint64_t answered = 0;
    std::uint64_t givenUp = 0;
    for (std::uint32_t id = 0; id < nextId; ++id) {
        const LedgerTable::Ending& ending = table.ended[id];
        ASSERT_EQ(ending.answered + ending.givenUp, 1) << "request " << id;
        answered += static_cast<std::uint64_t>(ending.answered);
        givenUp += static_cast<std::uint64_t>(ending.givenUp);
    }
    EXPECT_EQ(table.queuedRequests(), 0u);
    EXPECT_EQ(table.pool.outstanding(), 0u);
    EXPECT_EQ(table.channels.size(), limit);
    EXPECT_GT(table.framesPastLimit(), 0u);
    EXPECT_EQ(table.requestsAnswered(), answered);
    EXPECT_GT(answered, givenUp);
    EXPECT_EQ(table.allocationFailures(), 0u);
    // Past the limit the heap stays flat: channels are reused, never added.
    const long long growth = largestHeap - settledHeap;
    EXPECT_LT(growth, 1 << 20) << "heap grew by " << growth << " bytes past the limit";
    std::printf("flood: %u sources, %zu channels (limit %zu), %llu frames past the limit, %u requests: "
                "%llu answered, %llu given up, %llu refused at the limit; heap %.1f MiB at the limit, %+lld bytes "
                "after\n",
                sources, table.channels.size(), limit, static_cast<unsigned long long>(table.framesPastLimit()), nextId,
                static_cast<unsigned long long>(answered), static_cast<unsigned long long>(givenUp),
                static_cast<unsigned long long>(table.requestsRefusedAtLimit()),
                static_cast<double>(settledHeap) / (1 << 20), growth);
}

constexpr UINT kDeliveryMessage = WM_USER + 77;

// A Kiv engine, not started, fed datagrams directly; its sends are recorded
// instead of put on the wire.
class FloodedKivEngine : public KivEngine {
public:
    struct Sent {
        std::uint32_t ip;
        std::uint16_t port;
        frames::Bytes bytes;
    };

    void receive(const frames::Bytes& frame, std::uint32_t ip, std::uint16_t port) {
        std::lock_guard<decltype(engineLock)> guard(engineLock);
        onUdpData(frame.data(), static_cast<int>(frame.size()), ip, port);
    }
    void deliverTo(HWND window) {
        userMsg = kDeliveryMessage;
        userWnd = window;
    }
    void sendRaw(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned short length) override {
        sent.push_back({ip, port, frames::Bytes(data, data + length)});
    }
    std::vector<Sent> sent;
};

// Past the limit a request from a new peer is still acknowledged to that
// peer (through the scratch channel) and delivered.
TEST(PeerFlood, TheEnginePastTheLimitStillAcknowledgesAndDeliversEveryRequest) {
    constexpr std::uint32_t kSources = 60;
    constexpr std::size_t kLimit = 4;
    FloodedKivEngine engine;
    std::atomic<int> delivered{0};
    test::DrainedWindow window([&](const Message& message) {
        if (message.message == kDeliveryMessage && message.wParam == 0) ++delivered;
        engine.recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
    });
    ASSERT_TRUE(window.ok());
    engine.deliverTo(window.handle());
    engine.setPeerLimit(kLimit);

    for (std::uint32_t n = 0; n < kSources; ++n) {
        const frames::Bytes request = frames::kivFrame(12, 0x07, {{3, static_cast<std::uint8_t>(n)}});
        engine.receive(request, floodIp(n), kFloodPort);
        ASSERT_EQ(engine.sent.size(), n + 1);
        const FloodedKivEngine::Sent& ack = engine.sent.back();
        std::uint8_t expected[kiv::kAckLength];
        kiv::buildAck(request.data(), expected);
        EXPECT_EQ(ack.ip, floodIp(n));
        EXPECT_EQ(ack.port, kFloodPort);
        EXPECT_EQ(ack.bytes, frames::Bytes(expected, expected + kiv::kAckLength)) << n;
    }
    EXPECT_TRUE(waiting::waitFor([&] { return delivered.load() == static_cast<int>(kSources); }));
    window.stop();
    engine.deliverTo(nullptr);
    EXPECT_EQ(engine.channelCount(), kLimit);
    EXPECT_EQ(engine.getCounters().framesPastPeerLimit, kSources - kLimit);
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

}  // namespace
}  // namespace mutual
