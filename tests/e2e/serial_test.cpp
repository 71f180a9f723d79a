// An engine on the slave side of a pseudo-terminal, opened by COM number,
// with the test on the master side playing the device: requests and their
// answers, acknowledgements, frames split and merged across writes, the
// retry schedule and the serial peer's channel. After every scenario each
// packet is back in its pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "mutual/message_window.h"
#include "kit/custom_engine.h"
#include "kit/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;
using test::Station;

constexpr UINT kHostMessage = WM_USER + 60;
// A pseudo-terminal does not pace bytes by the baud rate, so this value does not slow the tests.
constexpr unsigned int kBaud = 9600;

// "000.000.000.000:00100" as the frame log shows the serial peer.
std::string serialPeer(unsigned int comNumber) {
    // The usual text is 21 characters, 16 for the address and colon and 5 digits. Even a ten-digit
    // number needs only 27 bytes with the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "000.000.000.000:%05u", comNumber);
    return text;
}

// Scenario base for an engine type: a started host with its serial port open on the pty's slave
// side. A failed ASSERT in SetUp keeps the test body from running, so tests may rely on an open
// port.
template <class Engine>
class SerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok());
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
    }

    // Ip 0 means the serial line. The request stays pending until it is answered or its retries
    // run out: retries counts the sendings after the first, and interval is in tenths of a second,
    // so 60 and 1 give about 6 s.
    void sendRequest(const Bytes& frame, unsigned char retries, unsigned char interval) {
        host.engine.sendReq(0, line.comNumber(), frame.data(), static_cast<unsigned short>(frame.size()), retries,
                            interval);
    }
    // Goes out once and leaves nothing pending, which makes it fit for marker frames.
    void sendOnce(const Bytes& frame, unsigned short port) {
        host.engine.sendRsp(0, port, frame.data(), static_cast<unsigned short>(frame.size()));
    }
    // What the engine wrote next to the line, exactly as long as expected.
    void expectOnLine(const Bytes& expected) { EXPECT_EQ(line.readExactly(expected.size()), expected); }
    // The engine is stopped before the counts are read, so a packet that was never given back
    // shows as outstanding. Tests that compare the whole log call this first, because the closing
    // line is among the lines they expect.
    void stopAndCount() {
        host.stop();
        EXPECT_EQ(host.engine.pendingRequests(), 0u);
        EXPECT_EQ(host.engine.pool.outstanding(), 0u);
    }

    // Members are destroyed in reverse order: the engine goes first, while the pty and the
    // directory holding its log still exist.
    test::TempDir dir;
    pty::PtyPair line;
    // Initialised straight from the returned value, with no copy or move of the station.
    Station<Engine> host = makeHost();

private:
    static Station<Engine> makeHost();
};

// The primary template only declares makeHost, so an engine type without a specialization fails to
// link. The specialization must stand before the first TEST_F that uses the fixture, since that
// instantiates it.
template <>
Station<KivEngine> SerialLine<KivEngine>::makeHost() {
    return Station<KivEngine>("kivLog", kHostMessage);
}

using KivSerial = SerialLine<KivEngine>;

TEST_F(KivSerial, RequestIsAnsweredByAnAcknowledgementInTwoWrites) {
    const Bytes request = frames::kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}, {8, 1}});
    sendRequest(request, 2, 1);
    expectOnLine(request);

    Bytes ack(8);
    kiv::buildAck(request.data(), ack.data());
    // The cut after 3 of 8 bytes makes the engine hold an incomplete frame until the other 5
    // arrive.
    ASSERT_TRUE(line.write(frames::slice(ack, 0, 3)));
    ASSERT_TRUE(line.write(frames::slice(ack, 3, 8)));
    ASSERT_TRUE(host.window.waitForCount(1));
    // Checked without a wait: the request must already be gone when its answer reaches the window.
    EXPECT_EQ(host.engine.pendingRequests(), 0u);

    const test::Delivery& answer = host.window.deliveries()[0];
    EXPECT_EQ(answer.kind, 0u);
    EXPECT_EQ(answer.bytes, ack);
    EXPECT_EQ(answer.ip, 0u);
    EXPECT_EQ(answer.port, line.comNumber());
    stopAndCount();

    const std::string peer = serialPeer(line.comNumber());
    // The fields come from the bytes set above: 1 and 2 give terAddr 001.002, 7 gives pos 3 and 8
    // gives state 1. The answer's type is the request's with the high bit set, 07 to 87.
    const std::vector<std::string> expected = {
        "打开串口成功",
        "  to " + peer + "：terAddr 001.002., length 012, cmdType 07, pos 3, state 1",
        "from " + peer + "：terAddr 001.002., length 008, cmdType 87",
        "关闭日志",
    };
    EXPECT_EQ(host.logLines(), expected);
}

TEST_F(KivSerial, DeviceRequestIsAcknowledgedOnTheLineAndDelivered) {
    const Bytes request = frames::kivFrame(12, 0x05, {{1, 9}, {3, 4}, {10, 0xAB}});
    ASSERT_TRUE(line.write(request));
    Bytes ack(8);
    kiv::buildAck(request.data(), ack.data());
    expectOnLine(ack);

    ASSERT_TRUE(host.window.waitForCount(1));
    EXPECT_EQ(host.window.deliveries()[0].bytes, request);
    EXPECT_EQ(host.window.deliveries()[0].port, line.comNumber());
    stopAndCount();
    const std::string peer = serialPeer(line.comNumber());
    const std::vector<std::string> expected = {
        "打开串口成功",
        "from " + peer + "：terAddr 009.000., length 012, cmdType 05, cmdData AB",
        "  to " + peer + "：terAddr 009.000., length 008, cmdType 85",
        "关闭日志",
    };
    EXPECT_EQ(host.logLines(), expected);
}

TEST_F(KivSerial, FramesMergedInOneWriteAndSplitAcrossWritesAllComeOut) {
    const Bytes first = frames::kivFrame(9, 0x1C, {{7, 1}});
    const Bytes second = frames::kivFrame(11, 0x1D, {{7, 2}});
    const Bytes third = frames::kivFrame(14, 0x1C, {{7, 3}});
    // The first write carries 9 + 11 + 5 = 25 bytes, two whole frames and the head of the third;
    // the last 9 bytes follow. No wait separates the writes, so the engine may also read them
    // together, and the result must be the same.
    ASSERT_TRUE(line.write(frames::concat({first, second, frames::slice(third, 0, 5)})));
    ASSERT_TRUE(line.write(frames::slice(third, 5, third.size())));

    ASSERT_TRUE(host.window.waitForCount(3));
    EXPECT_EQ(host.window.deliveries()[0].bytes, first);
    EXPECT_EQ(host.window.deliveries()[1].bytes, second);
    EXPECT_EQ(host.window.deliveries()[2].bytes, third);

    // 28 and 29 are not acknowledged: the next bytes on the line are these.
    const Bytes marker = frames::kivFrame(8, 0x1C);
    // An acknowledgement of an earlier frame would be read ahead of the marker and break the
    // comparison, so no timed wait for silence is needed.
    sendOnce(marker, line.comNumber());
    expectOnLine(marker);
    stopAndCount();
    EXPECT_EQ(host.window.deliveries().size(), 3u);
}

TEST_F(KivSerial, SendToAddressZeroUsesTheComPortWhateverThePort) {
    const Bytes frame = frames::kivFrame(8, 0x1C);
    sendOnce(frame, 999);
    expectOnLine(frame);
    stopAndCount();
    // The log names the COM port really used, not the 999 that was passed.
    const std::string expected = "  to " + serialPeer(line.comNumber()) + "：terAddr 000.000., length 008, cmdType 1C";
    EXPECT_EQ(test::linesStartingWith(host.logLines(), "  to"), std::vector<std::string>{expected});
}

TEST_F(KivSerial, SilentDeviceGetsTheRequestAgainThenItIsGivenUp) {
    const Bytes request = frames::kivFrame(8, 0x10);
    // One retry means two sendings in all, hence the two reads that follow.
    sendRequest(request, 1, 1);
    expectOnLine(request);
    expectOnLine(request);
    ASSERT_TRUE(host.window.waitForCount(1));
    const test::Delivery& givenUp = host.window.deliveries()[0];
    // Kind 1 marks a request given up. The application gets its own request bytes back, not an
    // answer.
    EXPECT_EQ(givenUp.kind, 1u);
    EXPECT_EQ(givenUp.bytes, request);
    EXPECT_EQ(givenUp.ip, 0u);
    EXPECT_EQ(givenUp.port, line.comNumber());
    stopAndCount();
}

TEST_F(KivSerial, OpenSerialAddsTheSerialChannelOncePerOpening) {
    const std::size_t channels = host.engine.channelCount();
    // Opening the port that is already open succeeds but changes nothing: no channel is added and
    // no line is logged.
    EXPECT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
    EXPECT_EQ(host.engine.channelCount(), channels);
    EXPECT_EQ(host.engine.getSerialId(), line.comNumber());

    EXPECT_TRUE(host.engine.closeSerial());
    EXPECT_FALSE(host.engine.closeSerial());
    EXPECT_FALSE(host.engine.isOpenSerial());
    EXPECT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
    // Closing does not take the old channel away, so a real reopening counts one more, even under
    // the same COM number.
    EXPECT_EQ(host.engine.channelCount(), channels + 1);
    stopAndCount();
    // Three openings were asked for, counting the one in SetUp, but only two took effect. Closing
    // the port logs nothing.
    const std::vector<std::string> expected = {"打开串口成功", "打开串口成功", "关闭日志"};
    EXPECT_EQ(host.logLines(), expected);
}

TEST_F(KivSerial, PortThatCannotBeOpenedIsLoggedAndAddsNoChannel) {
    EXPECT_TRUE(host.engine.closeSerial());
    const std::size_t channels = host.engine.channelCount();
    constexpr unsigned int kMissing = 99;
    ASSERT_TRUE(setSerialDevicePath(kMissing, "/nonexistent/tty-for-test"));
    EXPECT_FALSE(host.engine.openSerial(kMissing, kBaud));
    setSerialDevicePath(kMissing, nullptr);
    EXPECT_FALSE(host.engine.isOpenSerial());
    // The id is that of the last port tried, even after a failure, so only isOpenSerial tells
    // whether a port is open.
    EXPECT_EQ(host.engine.getSerialId(), kMissing);
    EXPECT_EQ(host.engine.channelCount(), channels);
    stopAndCount();
    const std::vector<std::string> expected = {"打开串口成功", "打开串口失败", "关闭日志"};
    EXPECT_EQ(host.logLines(), expected);
}

TEST_F(KivSerial, CloseShutsSocketAndPortBeforeTheLog) {
    ASSERT_TRUE(host.openUdp());
    host.engine.close();
    EXPECT_FALSE(host.engine.isOpenUdp());
    EXPECT_FALSE(host.engine.isOpenSerial());
    // Stopping an engine that is already closed must not log the closing line a second time.
    stopAndCount();
    const std::vector<std::string> expected = {"打开串口成功", "打开udp成功", "关闭日志"};
    EXPECT_EQ(host.logLines(), expected);
}

// The line hangs up (the far end goes away) with half a frame held, and a
// new line comes back under the same COM number: closed and opened again,
// the port reads the new line, its requests are acknowledged and delivered,
// and a request that waited through the hang-up is answered on it.
TEST_F(KivSerial, AfterAHangUpCloseAndOpenServeTheLineThatCameBack) {
    const Bytes before = frames::kivFrame(12, 0x05, {{10, 1}});
    ASSERT_TRUE(line.write(frames::slice(before, 0, 5)));
    // Makes sure the engine has read the 5 bytes before the hang-up; otherwise they might still be
    // queued in the pty and the half-frame case would not be tested.
    ASSERT_TRUE(waiting::waitFor([&] { return line.slaveQueued() == 0; }));
    line.closeMaster();
    const Bytes waiting = frames::kivFrame(12, 0x07, {{7, 1}});
    sendRequest(waiting, 60, 1);  // 6 s of retries, most on the dead line

    pty::PtyPair back;
    ASSERT_TRUE(back.ok());
    // The new pty has a COM number of its own, so the old number is pointed at its slave path.
    ASSERT_TRUE(setSerialDevicePath(line.comNumber(), back.slavePath().c_str()));
    // The engine still counts the port as open after the hang-up. Without this close, openSerial
    // would take it for an open port and leave the dead line in place.
    EXPECT_TRUE(host.engine.closeSerial());
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));

    const Bytes resent = back.readExactly(waiting.size());
    ASSERT_EQ(resent, waiting) << "the waiting request goes out on the new line";
    Bytes answer(8);
    kiv::buildAck(waiting.data(), answer.data());
    ASSERT_TRUE(back.write(answer));
    ASSERT_TRUE(host.window.waitForCount(1));
    // The answer comes out whole, not joined to the 5 bytes held from the old line.
    EXPECT_EQ(host.window.deliveries()[0].bytes, answer);

    const Bytes request = frames::kivFrame(12, 0x05, {{1, 9}, {3, 4}, {10, 0xAB}});
    ASSERT_TRUE(back.write(request));
    Bytes ack(8);
    kiv::buildAck(request.data(), ack.data());
    EXPECT_EQ(back.readExactly(ack.size()), ack);
    ASSERT_TRUE(host.window.waitForCount(2));
    EXPECT_EQ(host.window.deliveries()[1].bytes, request);
    EXPECT_EQ(host.window.deliveries()[1].port, line.comNumber());
    // Only the request that waited counts as answered; the device's own request does not.
    EXPECT_EQ(host.engine.getCounters().requestsAnswered, 1u);
    stopAndCount();
}

// An engine never started keeps its port through close(); destruction closes it.
TEST(KivSerialWithoutStart, CloseLeavesThePortOpen) {
    test::TempDir dir;
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    {
        Station<KivEngine> host("kivLog", kHostMessage);
        ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
        host.engine.close();
        EXPECT_TRUE(host.engine.isOpenSerial());

        // Received frames are still handled, but with nobody to take them
        // requests are not acknowledged: the device sends them again.
        const Bytes request = frames::kivFrame(8, 0x07);
        ASSERT_TRUE(line.write(request));
        // Nothing is delivered to wait for, so the counter shows when the frame has been handled.
        // Only then does an empty line prove that no acknowledgement was written.
        ASSERT_TRUE(waiting::waitFor([&] { return host.engine.getCounters().acksWithheld == 1; }));
        EXPECT_TRUE(line.readExactly(8, 0).empty()) << "no acknowledgement";
        EXPECT_EQ(host.engine.getCounters().serialFramesReceived, 1u);
        EXPECT_TRUE(waiting::waitFor([&] { return host.engine.pool.outstanding() == 0; }));
    }
    // The engine closed the port: the line can be opened by another.
    Station<KivEngine> next("kivLog", kHostMessage);
    EXPECT_TRUE(next.engine.openSerial(line.comNumber(), kBaud));
}

template <>
Station<CustomEngine> SerialLine<CustomEngine>::makeHost() {
    // The 7 is the protocol type, the same value the test frames carry and the log shows as
    // protocolType 07.
    return Station<CustomEngine>("customLog", kHostMessage, static_cast<unsigned char>(7));
}

using CustomSerial = SerialLine<CustomEngine>;

TEST_F(CustomSerial, RequestAnsweredAndDeviceFramesUnacknowledged) {
    const Bytes request = frames::customFrame(10, 7, 0x05);
    sendRequest(request, 3, 1);
    expectOnLine(request);

    const Bytes response = frames::customFrame(12, 7, 0x85);
    const Bytes event = frames::customFrame(9, 7, 0x1C);
    // Only the first byte of the event travels with the response, so the engine must keep a single
    // byte until the other 8 come.
    ASSERT_TRUE(line.write(frames::concat({response, frames::slice(event, 0, 1)})));
    ASSERT_TRUE(line.write(frames::slice(event, 1, event.size())));
    ASSERT_TRUE(host.window.waitForCount(2));
    EXPECT_EQ(host.engine.pendingRequests(), 0u);
    EXPECT_EQ(host.window.deliveries()[0].bytes, response);
    EXPECT_EQ(host.window.deliveries()[1].bytes, event);

    // Nothing was sent back: the next bytes on the line are these.
    const Bytes marker = frames::customFrame(8, 7, 0x01);
    // Port 0 is as good as any here: with ip 0 the frame goes to the open COM port, and the log
    // shows that port's number.
    sendOnce(marker, 0);
    expectOnLine(marker);
    stopAndCount();

    const std::string peer = serialPeer(line.comNumber());
    const std::vector<std::string> expected = {
        "打开串口成功",
        "  to " + peer + "：protocolType 07, length 010, cmdType 05",
        "from " + peer + "：protocolType 07, length 012, cmdType 85",
        "from " + peer + "：protocolType 07, length 009, cmdType 1C",
        "  to " + peer + "：protocolType 07, length 008, cmdType 01",
        "关闭日志",
    };
    EXPECT_EQ(host.logLines(), expected);
}

}  // namespace
}  // namespace mutual
