// MutualEngine's own behaviour on a real engine thread, with a plain UDP
// socket on 127.0.0.1 playing the peer: what a send does before start and
// after close, the length limit, sends without retries, the message it
// ignores, the order of close, restarts and the switch of windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "platform/window.h"
#include "kit/custom_engine.h"
#include "kit/kiv_engine.h"

namespace mutual {
namespace {

using frames::Bytes;
using test::Station;
using test::UdpPeer;

constexpr UINT kDeliveryMessage = WM_USER + 40;
constexpr int kWaitMs = 10000;

// An engine whose received-datagram path a test can call directly.
class ProbeKivEngine : public KivEngine {
public:
    void receiveDatagram(const Bytes& bytes, std::uint32_t ip, std::uint16_t port) {
        std::lock_guard<decltype(engineLock)> guard(engineLock);
        onUdpData(bytes.data(), static_cast<int>(bytes.size()), ip, port);
    }
};

// "127.000.000.001:05000" as the frame log shows a loopback peer.
std::string loopbackPeer(std::uint16_t port) {
    char text[32];
    std::snprintf(text, sizeof text, "127.000.000.001:%05u", port);
    return text;
}

const char* const kUdpOpened = "打开udp成功";
const char* const kUdpFailed = "打开udp失败";
const char* const kLogClosed = "关闭日志";

class EngineTest : public ::testing::Test {
protected:
    test::TempDir dir;
    Station<ProbeKivEngine> station{"kivLog", kDeliveryMessage};
    UdpPeer peer;
    ProbeKivEngine& engine = station.engine;

    void startWithUdp() {
        ASSERT_TRUE(station.start());
        ASSERT_TRUE(station.openUdp());
        ASSERT_TRUE(peer.isOpen());
    }
    void sendToPeer(const Bytes& frame, unsigned char retries = 0, unsigned char interval = 0) {
        engine.sendReq(test::loopbackIp(), peer.networkPort(), frame.data(), static_cast<unsigned short>(frame.size()),
                       retries, interval);
    }
    // The next datagram that reaches the peer; fails the test if none comes.
    Bytes nextAtPeer() {
        auto datagram = peer.receive(kWaitMs);
        EXPECT_TRUE(datagram.has_value());
        return datagram ? datagram->bytes : Bytes{};
    }
    void answerFromPeer(const Bytes& frame) { ASSERT_TRUE(peer.sendTo(station.port, frame)); }
};

enum class Moment { beforeStart, afterClose };

class SendWithoutThread : public EngineTest, public ::testing::WithParamInterface<Moment> {};

TEST_P(SendWithoutThread, GivesEveryPacketBack) {
    if (GetParam() == Moment::afterClose) {
        ASSERT_TRUE(station.start());
        engine.close();
        engine.waitThread();
        ASSERT_FALSE(engine.isStart());
    }
    const Bytes frame = frames::kivFrame(12, 0x07);
    const std::uint64_t refusedBefore = engine.getCounters().sendsRefusedNotStarted;
    sendToPeer(frame, 3, 1);
    sendToPeer(frame);
    engine.sendRsp(0, 1, frame.data(), 12);

    // Refused at the door: no packet is even taken, each refusal is counted.
    EXPECT_EQ(engine.pool.outstanding(), 0u);
    EXPECT_EQ(engine.pendingRequests(), 0u);
    EXPECT_EQ(engine.getCounters().sendsRefusedNotStarted, refusedBefore + 3);
    EXPECT_EQ(engine.getCounters().udpFramesSent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engine, SendWithoutThread, ::testing::Values(Moment::beforeStart, Moment::afterClose));

TEST_F(EngineTest, SendsUpTo1023BytesAndNothingLonger) {
    startWithUdp();
    Bytes longest(1023, 0x11);
    Bytes tooLong(1024, 0x22);
    const Bytes marker = frames::kivFrame(8, 0x1C);

    engine.sendRsp(test::loopbackIp(), peer.networkPort(), tooLong.data(), 1024);
    sendToPeer(tooLong, 2, 1);
    sendToPeer(longest);
    EXPECT_EQ(nextAtPeer(), longest);

    // A request of 1023 bytes goes out too and waits for its answer.
    longest[6] = 0x10;
    sendToPeer(longest, 2, 10);
    EXPECT_EQ(nextAtPeer(), longest);
    answerFromPeer(frames::kivFrame(8, 0x90));
    ASSERT_TRUE(station.window.waitForCount(1));

    sendToPeer(marker);
    EXPECT_EQ(nextAtPeer(), marker);
    EXPECT_EQ(engine.pendingRequests(), 0u);
    station.stop();
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

TEST_F(EngineTest, RequestWithoutRetriesIsSentOnceAndNeverGivenUp) {
    startWithUdp();
    const Bytes request = frames::kivFrame(8, 0x07);
    sendToPeer(request, 0, 1);
    EXPECT_EQ(nextAtPeer(), request);
    // Sent as it was handed over, so nothing is queued that could be resent.
    EXPECT_EQ(engine.pendingRequests(), 0u);

    const Bytes response = frames::kivFrame(8, 0x87);
    answerFromPeer(response);
    ASSERT_TRUE(station.window.waitForCount(1));
    EXPECT_EQ(station.window.deliveries()[0].kind, 0u);
    EXPECT_EQ(station.window.deliveries()[0].bytes, response);
    station.stop();
    EXPECT_EQ(station.window.count(1), 0u);
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

// 3026 among them, the message the engine's variants once had for their own.
TEST_F(EngineTest, AMessageTheEngineDoesNotHandleHasNoEffect) {
    startWithUdp();
    constexpr UINT kOtherMessage = 3026;
    ASSERT_TRUE(platform::postWindowMessage(engine.getWnd(), kOtherMessage, 1, 12345));
    const Bytes marker = frames::kivFrame(8, 0x1C);
    sendToPeer(marker);
    EXPECT_EQ(nextAtPeer(), marker);
    station.stop();

    EXPECT_TRUE(station.window.deliveries().empty());
    EXPECT_EQ(engine.pool.outstanding(), 0u);
    const std::vector<std::string> expected = {
        kUdpOpened, "  to " + loopbackPeer(peer.port()) + "：terAddr 000.000., length 008, cmdType 1C", kLogClosed};
    EXPECT_EQ(station.logLines(), expected);
}

TEST_F(EngineTest, UnknownSendKindGivesThePacketBack) {
    startWithUdp();
    CPacket* packet = engine.pool.take(8);
    ASSERT_TRUE(platform::postWindowMessage(engine.getWnd(), MutualEngine::kSendMessage, 7,
                                            reinterpret_cast<LPARAM>(packet)));
    station.stop();
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

TEST_F(EngineTest, CloseShutsTheSocketBeforeTheLogAndStopsResending) {
    startWithUdp();
    const Bytes request = frames::kivFrame(8, 0x10);
    sendToPeer(request, 5, 1);
    EXPECT_EQ(nextAtPeer(), request);

    engine.close();
    EXPECT_FALSE(engine.isOpenUdp());
    EXPECT_FALSE(engine.isOpenSerial());
    engine.waitThread();
    EXPECT_FALSE(engine.isStart());

    // The closing line is the last one: no resend or socket line after it.
    const std::vector<std::string> expected = {
        kUdpOpened, "  to " + loopbackPeer(peer.port()) + "：terAddr 000.000., length 008, cmdType 10", kLogClosed};
    EXPECT_EQ(station.logLines(), expected);
    // close gave the request up (wParam 1): nothing stays queued.
    EXPECT_EQ(engine.pendingRequests(), 0u);
    EXPECT_EQ(engine.getCounters().requestsClosed, 1u);
}

TEST_F(EngineTest, CloseOfAnEngineNeverStartedDoesNothing) {
    engine.close();
    EXPECT_FALSE(engine.isStart());
    EXPECT_TRUE(station.logLines().empty());
}

TEST_F(EngineTest, StartsAgainAfterClose) {
    ASSERT_TRUE(station.start());
    engine.close();
    // No wait: start itself lets the old thread finish first.
    ASSERT_TRUE(station.start());
    EXPECT_TRUE(engine.isStart());
    ASSERT_TRUE(station.openUdp());

    const Bytes marker = frames::kivFrame(8, 0x1C);
    sendToPeer(marker);
    EXPECT_EQ(nextAtPeer(), marker);
    station.stop();
    EXPECT_EQ(station.headers(), 2u);
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

TEST_F(EngineTest, QueuedRequestSurvivesARestartAndIsGivenUp) {
    startWithUdp();
    const Bytes request = frames::kivFrame(8, 0x07);
    sendToPeer(request, 1, 1);
    EXPECT_EQ(nextAtPeer(), request);
    engine.close();
    ASSERT_TRUE(station.start());

    // Its socket is gone, so the resend goes nowhere and the give-up comes.
    ASSERT_TRUE(station.window.waitForCount(1));
    EXPECT_EQ(station.window.deliveries()[0].kind, 1u);
    EXPECT_EQ(station.window.deliveries()[0].bytes, request);
    station.stop();
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

TEST_F(EngineTest, StartAgainSwitchesDeliveriesToTheNewWindow) {
    startWithUdp();
    test::DeliveryWindow second(kDeliveryMessage + 1, [this](CPacket* packet) { engine.recoverPacket(packet); });
    const Bytes first = frames::kivFrame(8, 0x1C);
    const Bytes later = frames::kivFrame(9, 0x1D);

    answerFromPeer(first);
    ASSERT_TRUE(station.window.waitForCount(1));
    ASSERT_TRUE(engine.start(second.handle(), second.message()));
    answerFromPeer(later);
    ASSERT_TRUE(second.waitForCount(1));

    EXPECT_EQ(second.deliveries()[0].bytes, later);
    station.window.drain();
    EXPECT_EQ(station.window.deliveries().size(), 1u);
    EXPECT_EQ(station.window.deliveries()[0].bytes, first);
    station.stop();
    second.drain();
    EXPECT_EQ(station.headers(), 2u);
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

TEST_F(EngineTest, OpenUdpOnAnOpenSocketWritesNoSecondLine) {
    startWithUdp();
    EXPECT_TRUE(engine.openUdp(static_cast<unsigned short>(station.port + 1)));
    EXPECT_TRUE(engine.isOpenUdp());
    EXPECT_TRUE(engine.closeUdp());
    EXPECT_FALSE(engine.closeUdp());

    // A port that another socket holds cannot be opened.
    EXPECT_FALSE(engine.openUdp(peer.port()));
    EXPECT_FALSE(engine.isOpenUdp());
    station.stop();
    const std::vector<std::string> expected = {kUdpOpened, kUdpFailed, kLogClosed};
    EXPECT_EQ(station.logLines(), expected);
}

TEST_F(EngineTest, DatagramOf256BytesIsTakenAndLongerOnesDropped) {
    startWithUdp();
    Bytes largest(256, 0);
    largest[0] = 254;  // a frame followed by two more bytes
    largest[6] = 0x1C;
    Bytes tooLarge(257, 0);
    tooLarge[0] = 255;
    tooLarge[6] = 0x1C;
    const Bytes marker = frames::kivFrame(8, 0x1D);

    answerFromPeer(largest);
    answerFromPeer(tooLarge);
    answerFromPeer(marker);
    ASSERT_TRUE(station.window.waitForCount(2));
    EXPECT_EQ(station.window.deliveries()[0].bytes, largest);
    EXPECT_EQ(station.window.deliveries()[1].bytes, marker);
    station.stop();
    EXPECT_EQ(station.window.deliveries().size(), 2u);
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

TEST_F(EngineTest, DatagramFromItsOwnSocketIsDropped) {
    startWithUdp();
    const Bytes frame = frames::kivFrame(8, 0x1C);
    engine.receiveDatagram(frame, engine.getLocalIp(), engine.getLocalPort());
    EXPECT_EQ(engine.pool.outstanding(), 0u);

    const auto otherPort = static_cast<std::uint16_t>(engine.getLocalPort() + 1);
    engine.receiveDatagram(frame, engine.getLocalIp(), otherPort);
    ASSERT_TRUE(station.window.waitForCount(1));
    EXPECT_EQ(station.window.deliveries()[0].port, otherPort);
    station.stop();
    EXPECT_EQ(station.logLines().size(), 3u);  // opened, one "from" line, closed
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

// Nobody takes a request that arrives without a window, so it is not
// acknowledged: the device sends it again until somebody does.
TEST_F(EngineTest, WithoutAWindowRequestsAreNotAcknowledgedAndGiveUpsComeHome) {
    ASSERT_TRUE(engine.start(nullptr, kDeliveryMessage));
    ASSERT_TRUE(station.openUdp());
    const Bytes request = frames::kivFrame(8, 0x07);
    sendToPeer(request, 1, 0);  // interval 0: resent on the next pass, given up on the one after
    answerFromPeer(frames::kivFrame(8, 0x05));

    EXPECT_EQ(nextAtPeer(), request);
    EXPECT_EQ(nextAtPeer(), request);
    EXPECT_TRUE(waiting::waitFor([&] { return engine.pendingRequests() == 0 && engine.pool.outstanding() == 0; }));
    ASSERT_TRUE(waiting::waitFor([&] { return engine.getCounters().acksWithheld == 1; }));
    station.stop();
    EXPECT_FALSE(peer.receive(0).has_value()) << "no acknowledgement";
    EXPECT_EQ(engine.getCounters().acksSent, 0u);
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

TEST_F(EngineTest, DeliveriesToAWindowThatIsGoneComeBackToThePool) {
    HWND gone = createMessageWindow();
    destroyMessageWindow(gone);
    ASSERT_TRUE(engine.start(gone, kDeliveryMessage));
    ASSERT_TRUE(station.openUdp());
    answerFromPeer(frames::kivFrame(8, 0x1C));
    const Bytes request = frames::kivFrame(8, 0x10);
    sendToPeer(request, 1, 0);
    EXPECT_EQ(nextAtPeer(), request);
    EXPECT_EQ(nextAtPeer(), request);

    // The frame and then the given-up request could not be posted.
    EXPECT_TRUE(waiting::waitFor([&] { return engine.pendingRequests() == 0 && engine.pool.outstanding() == 0; }));
    station.stop();
}

}  // namespace
}  // namespace mutual
