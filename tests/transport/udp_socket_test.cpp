// UdpSocket, through its exported face CEventUdp, on 127.0.0.1: opening and
// its failures, read notifications to the application's window, reopening
// and the local address. The platform's datagram calls are in
// tests/platform/udp_test.cpp.
#include "transport/udp_socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sockets.h"
#include "kit/udp_peer.h"
#include "kit/wine.h"
#include "mutual/event_udp.h"
#include "mutual/kiv_mutual.h"
#include "mutual/message_window.h"
#include "platform/udp.h"

namespace {

using mutual::Message;
using mutual::test::UdpPeer;

constexpr int kWaitMs = 10000;
// What getSocket answers while there is no socket: -1 seen as an unsigned number.
constexpr unsigned int kInvalid = 0xFFFFFFFFu;
// Messages from WM_USER upwards are free for an application's own use. Some tests add 1 to tell
// two endpoints, or two starts, apart.
constexpr UINT kReadMessage = WM_USER + 10;

// Gives each test a window to receive notifications and a peer to send from. Endpoints are locals
// of the test bodies, so they are gone before TearDown destroys the window they post to.
class EventUdp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(window, nullptr); }
    void TearDown() override { mutual::destroyMessageWindow(window); }

    // The next message of the window must be a read notification of socket.
    void expectNotification(unsigned int socket, UINT number = kReadMessage) {
        Message message{};
        // A fatal failure here leaves only this helper; the calling test goes on with its next
        // line.
        ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs));
        EXPECT_EQ(message.message, number);
        EXPECT_EQ(message.wParam, static_cast<WPARAM>(socket));
        // The layout is that of WSAAsyncSelect: the event in the low 16 bits of lParam, the error
        // code in the high 16.
        EXPECT_EQ(message.lParam & 0xFFFF, FD_READ);
        EXPECT_EQ((message.lParam >> 16) & 0xFFFF, 0) << "no error";
    }
    // Waits 100 ms for a message, so a late notification is noticed as well, and passes only if
    // none comes.
    void expectNothing() {
        Message message{};
        EXPECT_FALSE(mutual::getMessage(window, &message, 100)) << "message " << message.message;
    }

    HWND window = mutual::createMessageWindow();
    UdpPeer peer;
};

TEST_F(EventUdp, PortAlreadyBoundAnswersFalseAndLeavesItClosed) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    CEventUdp holder;
    // Stays open to the end of the test, which keeps the port taken for both attempts below.
    ASSERT_TRUE(holder.start(port, window, kReadMessage));

    CEventUdp second;
    EXPECT_FALSE(second.start(port, window, kReadMessage));
    EXPECT_FALSE(second.isStart());
    EXPECT_EQ(second.getSocket(), kInvalid);
    // Starting an open endpoint closes it first; failing then leaves it closed.
    CEventUdp third;
    ASSERT_TRUE(third.start(mutual::test::freeUdpPort(), window, kReadMessage));
    // The endpoint does not fall back to the socket it had before: that one is already closed when
    // the new bind fails.
    EXPECT_FALSE(third.start(port, window, kReadMessage));
    EXPECT_FALSE(third.isStart());
    EXPECT_EQ(third.getSocket(), kInvalid);
}

TEST_F(EventUdp, WindowThatTakesNoNotificationsAnswersFalseWithNoSocketLeft) {
    HWND destroyed = mutual::createMessageWindow();
    mutual::destroyMessageWindow(destroyed);
    const std::uint16_t port = mutual::test::freeUdpPort();
    CEventUdp udp;
    // A stale handle and a null one are refused alike. Both rounds use the same port, so a socket
    // left over from the first would still hold it in the second.
    for (HWND rejected : {destroyed, static_cast<HWND>(nullptr)}) {
        EXPECT_FALSE(udp.start(port, rejected, kReadMessage));
        EXPECT_FALSE(udp.isStart());
        EXPECT_EQ(udp.getSocket(), kInvalid);
    }
    EXPECT_TRUE(udp.start(port, window, kReadMessage)) << "the port was left free";
}

TEST_F(EventUdp, CloseOfANeverStartedEndpointDoesNothing) {
    CEventUdp udp;
    udp.close();
    udp.close();
    EXPECT_FALSE(udp.isStart());
    EXPECT_EQ(udp.getSocket(), kInvalid);
    // Closing first, even twice, does not spoil the endpoint for a later start.
    EXPECT_TRUE(udp.start(mutual::test::freeUdpPort(), window, kReadMessage));
}

TEST_F(EventUdp, ADatagramIsAnnouncedToTheWindowAndReadWithRecvfrom) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    CEventUdp udp;
    ASSERT_TRUE(udp.start(port, window, kReadMessage));
    ASSERT_TRUE(udp.isStart());
    ASSERT_TRUE(peer.sendTo(port, {'h', 'e', 'l', 'l', 'o'}));
    // Waiting for the message first means the datagram has arrived, so the non-blocking recvfrom
    // below finds it.
    expectNotification(udp.getSocket());

    // The application's own recvfrom and sendto on the handle.
    const int fd = static_cast<int>(udp.getSocket());
    std::uint8_t buffer[256];
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    const ssize_t received = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
    ASSERT_EQ(received, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    EXPECT_EQ(ntohs(from.sin_port), peer.port());
    // Replies from the same handle to the address just received, so the peer must see the
    // endpoint's own port as the sender.
    EXPECT_EQ(::sendto(fd, "back", 4, 0, reinterpret_cast<const sockaddr*>(&from), size), 4);
    const auto answer = peer.receive(kWaitMs);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bytes, (std::vector<std::uint8_t>{'b', 'a', 'c', 'k'}));
    EXPECT_EQ(answer->fromPort, port);
    // Non-blocking: nothing more waits, so recvfrom fails at once.
    EXPECT_LT(::recvfrom(fd, buffer, sizeof(buffer), 0, nullptr, nullptr), 0);
    // One datagram gives one message, and the failed recvfrom above does not cause another.
    expectNothing();
}

TEST_F(EventUdp, AfterCloseItStartsAgainOnANewPort) {
    const std::uint16_t first = mutual::test::freeUdpPort();
    CEventUdp udp;
    ASSERT_TRUE(udp.start(first, window, kReadMessage));
    udp.close();
    EXPECT_FALSE(udp.isStart());
    EXPECT_EQ(udp.getSocket(), kInvalid);

    const std::uint16_t second = mutual::test::freeUdpPort();
    ASSERT_TRUE(udp.start(second, window, kReadMessage + 1));
    // Nothing listens on the first port any more. The next message must belong to the new socket,
    // so any notification for this datagram would fail the check.
    ASSERT_TRUE(peer.sendTo(first, {1}));
    ASSERT_TRUE(peer.sendTo(second, {2}));
    expectNotification(udp.getSocket(), kReadMessage + 1);
    CEventUdp other;
    EXPECT_TRUE(other.start(first, window, kReadMessage)) << "the first port was given back";
}

TEST_F(EventUdp, StartOnAnOpenEndpointClosesTheOldSocket) {
    const std::uint16_t first = mutual::test::freeUdpPort();
    const std::uint16_t second = mutual::test::freeUdpPort();
    CEventUdp udp;
    ASSERT_TRUE(udp.start(first, window, kReadMessage));
    ASSERT_TRUE(udp.start(second, window, kReadMessage));
    // Fetched after the second start, so the notification has to name the new socket and not the
    // one it replaced.
    const unsigned int socket = udp.getSocket();

    CEventUdp other;
    EXPECT_TRUE(other.start(first, window, kReadMessage + 1)) << "no orphan socket holds the first port";
    // The other endpoint uses a different message number, so a mix-up between the two would show
    // in the check.
    ASSERT_TRUE(peer.sendTo(second, {2}));
    expectNotification(socket);
    std::uint8_t byte = 0;
    // Empties the socket, so the silence checked next is that of an endpoint with nothing left to
    // read.
    EXPECT_EQ(::recv(static_cast<int>(socket), &byte, 1, 0), 1);
    expectNothing();
}

TEST_F(EventUdp, AnEndpointOpensAfterOthersClosedOrWentAway) {
    {
        CEventUdp neverStarted;
        CEventUdp closed;
        ASSERT_TRUE(closed.start(mutual::test::freeUdpPort(), window, kReadMessage));
        closed.close();
    }
    // By now one endpoint has been destroyed without ever starting and one after an explicit
    // close. Neither may take down anything a later endpoint needs.
    CEventUdp udp;
    const std::uint16_t port = mutual::test::freeUdpPort();
    ASSERT_TRUE(udp.start(port, window, kReadMessage));
    ASSERT_TRUE(peer.sendTo(port, {1}));
    expectNotification(udp.getSocket());
}

TEST_F(EventUdp, TwoEndpointsOnOneWindowEachNameTheirOwnSocket) {
    const std::uint16_t portA = mutual::test::freeUdpPort();
    const std::uint16_t portB = mutual::test::freeUdpPort();
    CEventUdp a;
    CEventUdp b;
    ASSERT_TRUE(a.start(portA, window, kReadMessage));
    ASSERT_TRUE(b.start(portB, window, kReadMessage + 1));
    // B is sent to first, against the order of starting, and each message is checked before the
    // next datagram goes out, so the order of arrival is fixed.
    ASSERT_TRUE(peer.sendTo(portB, {2}));
    expectNotification(b.getSocket(), kReadMessage + 1);
    ASSERT_TRUE(peer.sendTo(portA, {1}));
    expectNotification(a.getSocket(), kReadMessage);
}

TEST_F(EventUdp, NothingIsAnnouncedAfterCloseOrDestruction) {
    MUTUAL_SKIP_ON_WINDOWS("an FD_READ posted before closesocket stays in the queue");
    const std::uint16_t port = mutual::test::freeUdpPort();
    CEventUdp closed;
    ASSERT_TRUE(closed.start(port, window, kReadMessage));
    // Sent while the endpoint is open, so its notification may already be on the way when close is
    // called. Close must hold it back.
    ASSERT_TRUE(peer.sendTo(port, {1}));
    closed.close();
    expectNothing();

    auto* destroyed = new CEventUdp;
    // Starting on the same port also shows that the close above gave it back.
    ASSERT_TRUE(destroyed->start(port, window, kReadMessage));
    ASSERT_TRUE(peer.sendTo(port, {1}));
    // Deleted without a close, so the destructor alone has to stop the notifications.
    delete destroyed;
    expectNothing();
}

TEST(LocalIp, SameThroughEveryClass) {
    const unsigned long viaEventUdp = CEventUdp::getLocalIP();
    EXPECT_EQ(CKivMutual::getLocalIP(), viaEventUdp);
    EXPECT_EQ(mutual::getLocalIP(), viaEventUdp);
    // The cast brings the platform's result to the type that the exported functions return.
    EXPECT_EQ(static_cast<unsigned long>(mutual::platform::localIPv4()), viaEventUdp);
    CEventUdp endpoint;  // an endpoint in the process changes nothing on this platform
    // Asked again with an endpoint alive but not started; the address must be the same as before.
    EXPECT_EQ(CEventUdp::getLocalIP(), viaEventUdp);
}

}  // namespace
