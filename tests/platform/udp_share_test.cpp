// One port shared by several sockets: every sender reaches the socket that
// udpShareIndex names for it, whatever its port, and the sockets share the
// senders between them.
#include "platform/udp_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/udp_peer.h"

namespace {

using mutual::platform::SocketHandle;
using mutual::test::UdpPeer;

// Opens several sockets on one UDP port and compares where datagrams really arrive with the socket
// number udpShareIndex computes from sender address, sender port and group size. Group holds the
// sockets in index order, which makes that comparison direct. The remaining cases cover requests
// that must be refused.
constexpr int kWaitMs = 10000;

struct Group {
    std::vector<SocketHandle> sockets;
    // Closing here also covers a failed ASSERT, which returns from the test early, and an open
    // that stopped partway.
    ~Group() {
        for (SocketHandle socket : sockets) mutual::platform::udpClose(socket);
    }
    bool open(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            // The position in the vector equals the share index passed here; the traffic test
            // depends on that.
            const SocketHandle socket = mutual::platform::udpOpenShared(port, i, count);
            if (socket == mutual::platform::kInvalidSocket) return false;
            sockets.push_back(socket);
        }
        return true;
    }
};

TEST(PortShare, EverySenderReachesTheSocketItsAddressNames) {
    if (!mutual::platform::udpShareSupported()) GTEST_SKIP() << "no port sharing here";
    // Both powers of two and other counts are tried, so a mapping that works only by masking bits
    // would fail.
    for (const int count : {2, 3, 4, 7}) {
        SCOPED_TRACE(count);
        Group group;
        const std::uint16_t port = mutual::test::freeUdpPort();
        ASSERT_TRUE(group.open(port, count));
        constexpr int kPeers = 48;
        constexpr int kEach = 3;
        std::vector<std::unique_ptr<UdpPeer>> peers;
        for (int p = 0; p < kPeers; ++p) {
            peers.push_back(std::make_unique<UdpPeer>());
            for (int k = 0; k < kEach; ++k) ASSERT_TRUE(peers.back()->sendTo(port, {0x02, std::uint8_t(p), std::uint8_t(k)}));
        }
        int received = 0;
        std::vector<int> perSocket(count, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // All 144 datagrams end the loop early; a lost one runs into the deadline and fails the
        // count instead of hanging.
        while (received < kPeers * kEach && std::chrono::steady_clock::now() < deadline) {
            for (int s = 0; s < count; ++s) {
                std::uint8_t buffer[16];
                std::uint32_t ip = 0;
                std::uint16_t from = 0;
                // Every datagram sent is 3 bytes long, so any other result means this socket has
                // no more to give for now.
                while (mutual::platform::udpReceive(group.sockets[s], buffer, sizeof(buffer), &ip, &from) == 3) {
                    ASSERT_EQ(mutual::platform::udpShareIndex(ip, from, count), s)
                        << "peer " << int(buffer[1]) << " reached socket " << s;
                    ++received;
                    ++perSocket[s];
                }
            }
            // Only socket 0 is watched, so the wait is kept to 5 ms: data on the other sockets is
            // picked up by the next pass.
            mutual::platform::udpWaitReadable(group.sockets[0], 5);
        }
        EXPECT_EQ(received, kPeers * kEach);
        for (int s = 0; s < count; ++s) EXPECT_GT(perSocket[s], 0) << "socket " << s << " served nobody";
    }
}

TEST(PortShare, RefusesWhatNoGroupCanBe) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    // Each row breaks one rule: port 0, a group of one, one share too many, an index equal to the
    // count, and a negative index.
    for (const auto& [at, index, count] : {std::tuple<std::uint16_t, int, int>{0, 0, 2},
                                          {port, 0, 1},
                                          {port, 0, mutual::platform::kMaxPortShares + 1},
                                          {port, 2, 2},
                                          {port, -1, 2}}) {
        EXPECT_EQ(mutual::platform::udpOpenShared(at, index, count), mutual::platform::kInvalidSocket)
            << at << " " << index << " " << count;
    }
    EXPECT_EQ(mutual::platform::udpShareIndex(0x0100007F, 4000, 1), 0);
}

// A port another socket holds alone cannot be joined.
TEST(PortShare, APortHeldWithoutSharingCannotBeJoined) {
    if (!mutual::platform::udpShareSupported()) GTEST_SKIP() << "no port sharing here";
    UdpPeer holder;
    // Index 0 of 2 is a valid request in itself, so the refusal comes from the port being held.
    EXPECT_EQ(mutual::platform::udpOpenShared(holder.port(), 0, 2), mutual::platform::kInvalidSocket);
}

}  // namespace
