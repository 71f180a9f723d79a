// The engine socket reads every datagram that waits in one go and sends what
// it answers together at the end: the batch reads keep arrival order and
// drop what does not fit; a batch send goes on past a datagram that fails;
// and in the engine, of a batch of requests only those the application's
// window took are acknowledged, in order, each after its delivery, with the
// log lines of each frame as they were one frame at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/kiv_engine.h"
#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/held_engine.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "kit/wine.h"
#include "mutual/message_window.h"
#include "platform/udp.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kHostMessage = WM_USER + 71;

class UdpBatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::netStartup());
        port = test::freeUdpPort();
        sock = platform::udpOpen(port);
        ASSERT_NE(sock, platform::kInvalidSocket);
    }
    void TearDown() override {
        platform::udpClose(sock);
        platform::netCleanup();
    }
    // Reads until count datagrams came or nothing more arrives.
    int receive(platform::ReceivedDatagram* out, int count) {
        int received = 0;
        waiting::waitFor([&] {
            received += platform::udpReceiveBatch(sock, out + received, count - received);
            return received == count;
        });
        return received;
    }

    std::uint16_t port = 0;
    platform::SocketHandle sock = platform::kInvalidSocket;
};

TEST_F(UdpBatch, ReadsWhatWaitsInOrderAndDropsWhatDoesNotFit) {
    test::UdpPeer peer;
    const std::vector<Bytes> sent = {Bytes(8, 1), Bytes(300, 2), Bytes(16, 3), Bytes(1, 4)};
    for (const Bytes& datagram : sent) ASSERT_TRUE(peer.sendTo(port, datagram));

    std::uint8_t buffers[6][256];
    platform::ReceivedDatagram slots[6];
    for (int i = 0; i < 6; ++i) slots[i] = {buffers[i], 256};
    ASSERT_EQ(receive(slots, 4), 4);
    EXPECT_EQ(slots[0].length, 8);
    EXPECT_EQ(slots[1].length, platform::kDatagramTooLong);
    EXPECT_EQ(slots[2].length, 16);
    EXPECT_EQ(slots[3].length, 1);
    EXPECT_EQ(Bytes(buffers[2], buffers[2] + 16), sent[2]);
    EXPECT_EQ(slots[3].port, peer.networkPort());
    EXPECT_EQ(platform::udpReceiveBatch(sock, slots, 6), 0) << "nothing more waits";
}

TEST_F(UdpBatch, SendsInOrderAndGoesOnPastADatagramThatFails) {
    test::UdpPeer first;
    test::UdpPeer second;
    const std::uint8_t one[] = {1, 2, 3};
    const std::uint8_t two[] = {4, 5};
    std::vector<std::uint8_t> tooLarge(70000, 9);  // larger than any datagram
    platform::OutgoingDatagram out[4] = {
        {one, 3, test::loopbackIp(), first.networkPort()},
        {tooLarge.data(), static_cast<int>(tooLarge.size()), test::loopbackIp(), first.networkPort()},
        {two, 2, test::loopbackIp(), second.networkPort()},
        {one, 1, test::loopbackIp(), first.networkPort()},
    };
    EXPECT_EQ(platform::udpSendBatch(sock, out, 4), 3);
    EXPECT_EQ(out[0].result, 3);
    EXPECT_EQ(out[1].result, -1);
    EXPECT_EQ(out[2].result, 2);
    EXPECT_EQ(out[3].result, 1);
    auto got = first.receive(waiting::kWaitMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, Bytes(one, one + 3));
    got = first.receive(waiting::kWaitMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, Bytes(one, one + 1));
    got = second.receive(waiting::kWaitMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, Bytes(two, two + 2));
}

using HeldKivEngine = test::HeldEngine<KivEngine>;

TEST(EngineUdpBatch, OnlyTheRequestsTheWindowTookAreAcknowledgedInOrder) {
    MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
    constexpr int kRequests = 10;
    constexpr int kRoom = 3;
    test::TempDir dir;
    test::Station<HeldKivEngine> host{"kivLog", kHostMessage};
    test::UdpPeer device;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.openUdp());
    // The window has room for kRoom deliveries only.
    while (postMessage(host.window.handle(), kHostMessage + 1, 0, 0)) {
    }
    Message message{};
    for (int i = 0; i < kRoom; ++i) ASSERT_TRUE(getMessage(host.window.handle(), &message, 0));

    ASSERT_TRUE(host.engine.hold());
    std::vector<Bytes> requests;
    for (int i = 0; i < kRequests; ++i) {
        requests.push_back(frames::kivFrame(12, 0x07, {{1, 1}, {2, static_cast<std::uint8_t>(10 + i)}, {8, 1}}));
        ASSERT_TRUE(device.sendTo(host.port, requests.back()));
    }
    host.engine.letGo();
    ASSERT_TRUE(waiting::waitFor([&] { return host.engine.getCounters().udpFramesReceived == kRequests; }));

    for (int i = 0; i < kRoom; ++i) {
        const auto ack = device.receive(waiting::kWaitMs);
        ASSERT_TRUE(ack) << i;
        Bytes expected(kiv::kAckLength);
        kiv::buildAck(requests[static_cast<std::size_t>(i)].data(), expected.data());
        EXPECT_EQ(ack->bytes, expected) << i;
    }
    EXPECT_FALSE(device.receive(0).has_value()) << "no acknowledgement for a refused request";
    const MutualCounters counters = host.engine.getCounters();
    EXPECT_EQ(counters.acksSent, static_cast<std::uint64_t>(kRoom));
    EXPECT_EQ(counters.acksWithheld, static_cast<std::uint64_t>(kRequests - kRoom));
    host.window.drain();
    host.stop();

    // Each frame's "from" line, and right after it its acknowledgement's.
    std::vector<std::string> kinds;
    for (const std::string& line : host.logLines()) {
        if (line.rfind("from ", 0) == 0) kinds.push_back("from");
        if (line.rfind("  to ", 0) == 0) kinds.push_back("to");
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        expected.push_back("from");
        if (i < kRoom) expected.push_back("to");
    }
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

}  // namespace
}  // namespace mutual
