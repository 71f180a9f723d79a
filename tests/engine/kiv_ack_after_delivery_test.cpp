// A Kiv request is acknowledged only once its delivery is in the
// application's window, by the thread that received it: an application that
// closes the engine as soon as it has the request still leaves the sender
// with its acknowledgement, and a request nobody could take is left
// unacknowledged, so that its device sends it again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/held_engine.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wine.h"
#include "kit/wait.h"
#include "mutual/message_window.h"
#include "kit/kiv_engine.h"
#include "platform/window.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kHostMessage = WM_USER + 61;
constexpr unsigned int kBaud = 9600;

using HeldKivEngine = test::HeldEngine<KivEngine>;

Bytes ackOf(const Bytes& request) {
    Bytes ack(kiv::kAckLength);
    kiv::buildAck(request.data(), ack.data());
    return ack;
}

class AckAfterDelivery : public ::testing::Test {
protected:
    // The log lines from the request on: its "from" line, then the
    // acknowledgement's "  to" line, then the closing.
    std::vector<std::string> linesFromRequest() const {
        std::vector<std::string> lines = host.logLines();
        while (!lines.empty() && lines.front().rfind("from ", 0) != 0) {
            lines.erase(lines.begin());
        }
        return lines;
    }
    void expectAckLogged(const std::string& peer) const {
        const std::vector<std::string> lines = linesFromRequest();
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(host.logLines());
        EXPECT_EQ(lines[1], "  to " + peer + "：terAddr 001.002., length 008, cmdType 87");
        EXPECT_EQ(lines[2], "关闭日志");
    }

    test::TempDir dir;
    test::Station<HeldKivEngine> host{"kivLog", kHostMessage};
    const Bytes request = frames::kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}, {8, 1}});
};

// Fills the application's window with messages of another number, as an
// application that stopped taking them would leave it.
void fillWindow(HWND window) {
    while (postMessage(window, kHostMessage + 1, 0, 0)) {
    }
}

TEST_F(AckAfterDelivery, OnTheSerialLineEvenWhileTheEngineThreadIsBusy) {
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
    // Whatever waits for the engine thread now waits past the close below.
    ASSERT_TRUE(host.engine.hold());

    ASSERT_TRUE(line.write(request));
    ASSERT_TRUE(host.window.waitForCount(1));
    host.engine.close();
    host.engine.letGo();
    host.engine.waitThread();

    EXPECT_EQ(line.readExactly(kiv::kAckLength), ackOf(request));
    EXPECT_EQ(host.window.deliveries()[0].bytes, request);
    char peer[32];
    std::snprintf(peer, sizeof peer, "000.000.000.000:%05u", line.comNumber());
    expectAckLogged(peer);
}

TEST_F(AckAfterDelivery, OverUdpWhenTheApplicationClosesAtOnce) {
    test::UdpPeer device;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.openUdp());

    ASSERT_TRUE(device.sendTo(host.port, request));
    ASSERT_TRUE(host.window.waitForCount(1));
    host.engine.close();
    host.engine.waitThread();

    const auto ack = device.receive(waiting::kWaitMs);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, ackOf(request));
    char peer[32];
    std::snprintf(peer, sizeof peer, "127.000.000.001:%05u", device.port());
    expectAckLogged(peer);
}

TEST_F(AckAfterDelivery, TheDeliveryIsQueuedBeforeTheAcknowledgementLeaves) {
    test::UdpPeer device;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.openUdp());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(device.sendTo(host.port, request));
        const auto ack = device.receive(waiting::kWaitMs);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->bytes, ackOf(request));
        // The acknowledgement is on the wire, so the delivery already waits.
        Message message{};
        ASSERT_TRUE(getMessage(host.window.handle(), &message, 0)) << "round " << i;
        EXPECT_EQ(message.message, kHostMessage);
        host.engine.recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
    }
    host.stop();
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

// A full window refuses the request, which is then not acknowledged; the
// device's resend is delivered and acknowledged, once, when there is room.
TEST_F(AckAfterDelivery, AFullWindowGetsNoAcknowledgementUntilItHasRoom) {
    MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
    test::UdpPeer device;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.openUdp());
    fillWindow(host.window.handle());

    ASSERT_TRUE(device.sendTo(host.port, request));
    ASSERT_TRUE(waiting::waitFor([&] { return host.engine.getCounters().acksWithheld == 1; }));
    EXPECT_FALSE(device.receive(0).has_value()) << "no acknowledgement for a refused request";
    EXPECT_EQ(host.engine.getCounters().postsRefused, 1u);

    host.window.drain();
    EXPECT_EQ(host.window.deliveries().size(), 0u);
    ASSERT_TRUE(device.sendTo(host.port, request));  // the device's resend
    const auto ack = device.receive(waiting::kWaitMs);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, ackOf(request));
    ASSERT_TRUE(host.window.waitForCount(1));
    EXPECT_EQ(host.window.deliveries()[0].bytes, request);
    ASSERT_TRUE(waiting::waitFor([&] { return host.engine.getCounters().acksSent == 1; }));
    const MutualCounters counters = host.engine.getCounters();
    EXPECT_EQ(counters.acksSent, 1u);
    EXPECT_EQ(counters.acksWithheld, 1u);
    EXPECT_EQ(counters.udpFramesReceived, 2u);
    host.stop();
    EXPECT_FALSE(device.receive(0).has_value()) << "one acknowledgement";
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

// Where the window tells how much room it has, the reader leaves the line
// unread while the window is full: the request waits in the line, nothing is
// refused, and it is acknowledged once it is delivered. Where the window
// cannot tell, the reader takes the request, the window refuses it, it goes
// unacknowledged and the device's resend is delivered.
TEST_F(AckAfterDelivery, OnTheSerialLineAFullWindowGetsNoAcknowledgementEither) {
    MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(host.start());
    fillWindow(host.window.handle());
    const bool roomKnown = platform::windowRoom(host.window.handle()) != platform::kRoomUnknown;
    // Opened after the window filled, so the reader starts out seeing it full.
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));

    ASSERT_TRUE(line.write(request));
    if (!roomKnown) {
        ASSERT_TRUE(waiting::waitFor([&] { return host.engine.getCounters().acksWithheld == 1; }));
    }
    EXPECT_TRUE(line.readExactly(kiv::kAckLength, 0).empty()) << "no acknowledgement";

    host.window.drain();
    if (!roomKnown) {
        ASSERT_TRUE(line.write(request));  // the device's resend
    }
    EXPECT_EQ(line.readExactly(kiv::kAckLength), ackOf(request));
    ASSERT_TRUE(host.window.waitForCount(1));
    EXPECT_EQ(host.window.deliveries()[0].bytes, request);
    host.stop();
    const MutualCounters counters = host.engine.getCounters();
    EXPECT_EQ(counters.acksSent, 1u);
    EXPECT_EQ(counters.acksWithheld, roomKnown ? 0u : 1u);
    EXPECT_EQ(counters.postsRefused, roomKnown ? 0u : 1u);
    EXPECT_EQ(counters.serialFramesReceived, roomKnown ? 1u : 2u);
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

}  // namespace
}  // namespace mutual
