// The platform's datagram calls on 127.0.0.1: reads that drop what does not
// fit, sends, and what the tool uses besides: the wait for a datagram, the
// local port and a bind problem in words.
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sockets.h"
#include "kit/udp_peer.h"

namespace {

using mutual::test::UdpPeer;

constexpr int kWaitMs = 10000;

// The platform's datagram read into a 256-byte buffer.
class DatagramRead : public ::testing::TestWithParam<std::size_t> {
protected:
    static bool waitReadable(mutual::platform::SocketHandle socket) {
        pollfd waiting{};
        waiting.fd = socket;
        waiting.events = POLLIN;
        return ::poll(&waiting, 1, kWaitMs) == 1;
    }
};

// A send to a port nobody listens on draws an ICMP port unreachable; the
// socket reads the next datagram as if nothing had happened (Windows would
// report the ICMP as a failed read unless the socket turned that off).
TEST(Datagrams, APortUnreachableLeavesTheNextDatagramReadable) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    const mutual::platform::SocketHandle socket = mutual::platform::udpOpen(port);
    ASSERT_NE(socket, mutual::platform::kInvalidSocket);
    const std::uint16_t nobody = mutual::test::freeUdpPort();
    const std::uint8_t probe[] = {0x02, 0x00};
    ASSERT_EQ(mutual::platform::udpSend(socket, probe, 2, mutual::test::loopbackIp(), htons(nobody)), 2);
    UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(port, {0x33, 0x44, 0x55}));
    std::uint8_t buffer[16];
    ASSERT_EQ(mutual::platform::udpWaitReadable(socket, kWaitMs), 1);
    EXPECT_EQ(mutual::platform::udpReceive(socket, buffer, sizeof(buffer), nullptr, nullptr), 3);
    EXPECT_EQ(buffer[0], 0x33);
    mutual::platform::udpClose(socket);
}

TEST_P(DatagramRead, FitsWholeOrIsDropped) {
    const std::size_t size = GetParam();
    const std::uint16_t port = mutual::test::freeUdpPort();
    const mutual::platform::SocketHandle socket = mutual::platform::udpOpen(port);
    ASSERT_NE(socket, mutual::platform::kInvalidSocket);
    UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(port, std::vector<std::uint8_t>(size, 0xA5)));
    ASSERT_TRUE(peer.sendTo(port, {0x11, 0x22}));

    std::uint8_t buffer[256];
    std::uint32_t ip = 0;
    std::uint16_t fromPort = 0;
    ASSERT_TRUE(waitReadable(socket));
    const int first = mutual::platform::udpReceive(socket, buffer, sizeof(buffer), &ip, &fromPort);
    if (size <= sizeof(buffer)) {
        ASSERT_EQ(first, static_cast<int>(size));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + size), std::vector<std::uint8_t>(size, 0xA5));
        EXPECT_EQ(ip, mutual::test::loopbackIp());
        EXPECT_EQ(fromPort, peer.networkPort());
    } else {
        EXPECT_EQ(first, mutual::platform::kDatagramTooLong) << "never handed out cut short";
    }
    // Dropped or not, it is gone, and the next one comes out whole.
    ASSERT_TRUE(waitReadable(socket));
    EXPECT_EQ(mutual::platform::udpReceive(socket, buffer, sizeof(buffer), nullptr, nullptr), 2);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(mutual::platform::udpReceive(socket, buffer, sizeof(buffer), nullptr, nullptr), -1) << "nothing waits";
    mutual::platform::udpClose(socket);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatagramRead, ::testing::Values(0, 1, 255, 256, 257, 1000));

TEST(DatagramSend, AnswersTheBytesSentAndTheyArrive) {
    UdpPeer peer;
    const mutual::platform::SocketHandle socket = mutual::platform::udpOpen(0);
    ASSERT_NE(socket, mutual::platform::kInvalidSocket);
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(mutual::platform::udpSend(socket, bytes, 4, mutual::test::loopbackIp(), peer.networkPort()), 4);
    const auto got = peer.receive(kWaitMs);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(mutual::platform::udpSend(mutual::platform::kInvalidSocket, bytes, 4, 0, 0), -1);
    mutual::platform::udpClose(socket);
}

TEST(ToolUdp, WaitsForADatagramAndTellsItsPort) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    const mutual::platform::SocketHandle socket = mutual::platform::udpOpen(port);
    ASSERT_NE(socket, mutual::platform::kInvalidSocket);
    EXPECT_EQ(mutual::platform::udpLocalPort(socket), port);
    EXPECT_EQ(mutual::platform::udpWaitReadable(socket, 0), 0) << "nothing waits";
    mutual::test::UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(port, {1, 2, 3}));
    EXPECT_EQ(mutual::platform::udpWaitReadable(socket, 10000), 1);
    std::uint8_t buffer[16];
    EXPECT_EQ(mutual::platform::udpReceive(socket, buffer, sizeof buffer, nullptr, nullptr), 3);
    mutual::platform::udpClose(socket);
}

TEST(ToolUdp, ABindProblemIsSaidInWords) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    EXPECT_EQ(mutual::platform::udpBindProblem(port), "");
    const mutual::platform::SocketHandle socket = mutual::platform::udpOpen(port);
    ASSERT_NE(socket, mutual::platform::kInvalidSocket);
    EXPECT_EQ(mutual::platform::udpBindProblem(port), "port " + std::to_string(port) + " is already in use");
    mutual::platform::udpClose(socket);
}

}  // namespace
