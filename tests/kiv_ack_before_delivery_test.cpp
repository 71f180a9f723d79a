// A Kiv request is acknowledged before it is delivered: an application that
// closes the engine as soon as it has the request still leaves the sender
// with its acknowledgement, over the serial line and over UDP.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helpers/engine_station.h"
#include "helpers/frames.h"
#include "helpers/pty_pair.h"
#include "helpers/temp_dir.h"
#include "helpers/wait.h"
#include "mutual/message_window.h"
#include "protocol/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kHostMessage = WM_USER + 61;
constexpr unsigned int kBaud = 9600;

// A Kiv engine whose thread the test can hold inside the hook message, so
// that nothing handed to that thread goes out until the test lets go.
class HeldKivEngine : public CKivEngine {
public:
    ~HeldKivEngine() override {
        release.open();
        shutdown();
    }
    bool hold() { return postMessage(getWnd(), WM_MUTUAL_HOOK, 0, 0) && held.wait(); }
    void letGo() { release.open(); }

protected:
    void onHookMessage(LPARAM) override {
        held.open();
        release.wait();
    }

private:
    waiting::Gate held;
    waiting::Gate release;
};

Bytes ackOf(const Bytes& request) {
    Bytes ack(kiv::kAckLength);
    kiv::buildAck(request.data(), ack.data());
    return ack;
}

class AckBeforeDelivery : public ::testing::Test {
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

TEST_F(AckBeforeDelivery, OnTheSerialLineEvenWhileTheEngineThreadIsBusy) {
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

TEST_F(AckBeforeDelivery, OverUdpWhenTheApplicationClosesAtOnce) {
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

}  // namespace
}  // namespace mutual
