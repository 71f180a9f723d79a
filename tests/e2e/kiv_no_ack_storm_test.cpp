// Command type 0x80 is the acknowledgement of a 0x00 request: two engines
// that exchange one such request send the request and its acknowledgement,
// and then nothing, over UDP and over a serial line. Acknowledging the 0x80
// again would make them answer each other without end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "kit/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;
using test::Station;

constexpr UINT kHostMessage = WM_USER + 70;
constexpr UINT kDeviceMessage = WM_USER + 71;
constexpr unsigned int kBaud = 115200;
// How long the line is watched for more traffic after the exchange.
constexpr auto kQuietWatch = std::chrono::seconds(1);

Bytes ackOf(const Bytes& request) {
    Bytes ack(kiv::kAckLength);
    kiv::buildAck(request.data(), ack.data());
    return ack;
}

// Copies bytes between the master sides of two pty pairs, as a null-modem
// cable between two serial ports would, and counts them each way. Only its
// own thread uses the pairs once it runs.
class NullModem {
public:
    NullModem(pty::PtyPair& a, pty::PtyPair& b) : a(a), b(b), worker([this] { run(); }) {}
    ~NullModem() {
        stop = true;
        worker.join();
    }
    std::size_t fromA() const { return aToB; }
    std::size_t fromB() const { return bToA; }

private:
    static constexpr int kSliceMs = 10;
    void run() {
        while (!stop) {
            aToB += copy(a, b);
            bToA += copy(b, a);
        }
    }
    static std::size_t copy(pty::PtyPair& from, pty::PtyPair& to) {
        const Bytes bytes = from.readExactly(512, kSliceMs);
        if (!bytes.empty()) to.write(bytes);
        return bytes.size();
    }

    pty::PtyPair& a;
    pty::PtyPair& b;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> aToB{0};
    std::atomic<std::size_t> bToA{0};
    std::thread worker;
};

class NoAckStorm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(device.start());
    }
    void sendRequest(std::uint32_t ip, std::uint16_t port) {
        host.engine.sendReq(ip, port, request.data(), static_cast<unsigned short>(request.size()), 3, 1);
    }
    // The host's request ended by the acknowledgement, which it delivered.
    void expectAnsweredOnce() {
        ASSERT_TRUE(device.window.waitForCount(1));
        EXPECT_EQ(device.window.deliveries()[0].bytes, request);
        ASSERT_TRUE(host.window.waitForCount(1));
        EXPECT_EQ(host.window.deliveries()[0].bytes, ackOf(request));
        EXPECT_EQ(host.window.deliveries()[0].kind, 0u);
        EXPECT_EQ(host.engine.pendingRequests(), 0u);
    }
    void stopBoth() {
        host.stop();
        device.stop();
        EXPECT_EQ(host.window.deliveries().size(), 1u);
        EXPECT_EQ(device.window.deliveries().size(), 1u);
        EXPECT_EQ(host.engine.getCounters().acksSent, 0u) << "the 0x80 is never acknowledged";
        EXPECT_EQ(device.engine.getCounters().acksSent, 1u);
        EXPECT_EQ(host.engine.pool.outstanding(), 0u);
        EXPECT_EQ(device.engine.pool.outstanding(), 0u);
    }

    test::TempDir dir;
    Station<KivEngine> host{"hostLog", kHostMessage};
    Station<KivEngine> device{"deviceLog", kDeviceMessage};
    const Bytes request = frames::kivFrame(8, 0x00, {{1, 1}, {2, 2}});
};

TEST_F(NoAckStorm, OverUdpTheRequestAndItsAcknowledgementAreAllThatCrossTheWire) {
    ASSERT_TRUE(host.openUdp());
    ASSERT_TRUE(device.openUdp());
    sendRequest(test::loopbackIp(), device.networkPort());
    expectAnsweredOnce();

    std::this_thread::sleep_for(kQuietWatch);
    EXPECT_EQ(host.engine.getCounters().udpFramesSent, 1u);
    EXPECT_EQ(device.engine.getCounters().udpFramesSent, 1u);
    stopBoth();
}

TEST_F(NoAckStorm, OverASerialLineTheRequestAndItsAcknowledgementAreAllThatCrossTheLine) {
    pty::PtyPair hostLine;
    pty::PtyPair deviceLine;
    ASSERT_TRUE(hostLine.ok());
    ASSERT_TRUE(deviceLine.ok());
    ASSERT_TRUE(host.engine.openSerial(hostLine.comNumber(), kBaud));
    ASSERT_TRUE(device.engine.openSerial(deviceLine.comNumber(), kBaud));
    NullModem cable(hostLine, deviceLine);

    sendRequest(0, hostLine.comNumber());
    expectAnsweredOnce();

    std::this_thread::sleep_for(kQuietWatch);
    EXPECT_EQ(cable.fromA(), request.size());
    EXPECT_EQ(cable.fromB(), static_cast<std::size_t>(kiv::kAckLength));
    stopBoth();
}

// A device of another make that answers a 0x80 request with 0x80 ends it.
TEST(KivCommand80, ARequestOf0x80IsAnsweredBy0x80) {
    test::TempDir dir;
    Station<KivEngine> host{"hostLog", kHostMessage};
    test::UdpPeer device;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.openUdp());
    const Bytes request = frames::kivFrame(8, 0x80);
    host.engine.sendReq(test::loopbackIp(), device.networkPort(), request.data(), 8, 3, 1);
    const auto sent = device.receive(waiting::kWaitMs);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, request);
    ASSERT_TRUE(device.sendTo(host.port, ackOf(request)));
    ASSERT_TRUE(host.window.waitForCount(1));
    EXPECT_EQ(host.engine.pendingRequests(), 0u);
    host.stop();
    EXPECT_FALSE(device.receive(0).has_value()) << "the answer is not acknowledged";
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

}  // namespace
}  // namespace mutual
