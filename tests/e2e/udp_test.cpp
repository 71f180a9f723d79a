// Two real engines in one process, a host and a device, over loopback UDP,
// plus plain sockets where a scenario needs a silent or scripted peer. After
// every scenario each packet is back in its pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"
#include "kit/custom_engine.h"
#include "kit/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;
using test::Station;
using test::UdpPeer;

// Each fixture gives its stations message numbers from WM_USER upwards, the range Windows leaves
// to a window class for its own use, so they cannot clash with system messages.
constexpr UINT kHostMessage = WM_USER + 50;
constexpr UINT kDeviceMessage = WM_USER + 51;
constexpr int kWaitMs = 10000;

std::string loopbackPeer(std::uint16_t port) {
    char text[32];
    std::snprintf(text, sizeof text, "127.000.000.001:%05u", port);
    return text;
}

// Takes the port in network byte order, unlike loopbackPeer. The retries come on top of the first
// send, so 2 means up to three copies, and an interval of 1 is ten timer passes of 100 ms, about a
// second.
template <class Engine>
void sendRequest(Station<Engine>& from, std::uint32_t ip, std::uint16_t networkPort, const Bytes& frame,
                 unsigned char retries, unsigned char interval) {
    from.engine.sendReq(ip, networkPort, frame.data(), static_cast<unsigned short>(frame.size()), retries, interval);
}

// Stops before it counts, since a running engine may still hold packets for work in progress. The
// checks are EXPECT, not ASSERT, so a failure here still lets the remaining stations be stopped,
// and the folder name in the message tells which station failed.
template <class Engine>
void stopAndCountOne(Station<Engine>& station) {
    station.stop();
    EXPECT_EQ(station.engine.pendingRequests(), 0u) << station.folder;
    EXPECT_EQ(station.engine.pool.outstanding(), 0u) << station.folder;
}

// Stops the stations and checks that every packet came home.
template <class... Stations>
void stopAndCount(Stations&... stations) {
    (stopAndCountOne(stations), ...);
}

// Two running stations with UDP open, the base of the tests that follow. The directory is declared
// first, so it is built before the stations and destroyed after them, while they may still use
// their log folders.
class KivOverUdp : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on both
    // stations being open.
    void SetUp() override {
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(host.openUdp());
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(device.openUdp());
    }

    test::TempDir dir;
    Station<KivEngine> host{"hostLog", kHostMessage};
    Station<KivEngine> device{"deviceLog", kDeviceMessage};
};

TEST_F(KivOverUdp, RequestIsAnsweredByTheDevicesAcknowledgement) {
    // Each pair sets one byte by its index. Bytes 1 and 2 show up in the log as terAddr 001.002,
    // bytes 7 and 8 as pos 3 and state 1; the command 0x07 sits at index 6.
    const Bytes request = frames::kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}, {8, 1}});
    sendRequest(host, test::loopbackIp(), device.networkPort(), request, 3, 1);

    ASSERT_TRUE(device.window.waitForCount(1));
    ASSERT_TRUE(host.window.waitForCount(1));
    // The host delivers the acknowledgement only after it matched the request.
    EXPECT_EQ(host.engine.pendingRequests(), 0u);

    const test::Delivery& atDevice = device.window.deliveries()[0];
    // Kind 0 marks a received frame; kind 1 marks a request handed back after its retries ran out.
    EXPECT_EQ(atDevice.kind, 0u);
    EXPECT_EQ(atDevice.bytes, request);
    EXPECT_EQ(atDevice.ip, test::loopbackIp());
    EXPECT_EQ(atDevice.port, host.networkPort());

    // The expected answer is built from the request with the protocol's own function. The test
    // never sends from the device, so this frame can only come from the engine itself. Its command
    // is the request's with the top bit set: 0x07 becomes 0x87.
    Bytes ack(8);
    kiv::buildAck(request.data(), ack.data());
    const test::Delivery& atHost = host.window.deliveries()[0];
    EXPECT_EQ(atHost.kind, 0u);
    EXPECT_EQ(atHost.bytes, ack);
    EXPECT_EQ(atHost.port, device.networkPort());

    // The counts are taken again after the stop, so that a second delivery arriving late would
    // show. The logs are also read after it, because their last expected line is written on
    // closing.
    stopAndCount(host, device);
    EXPECT_EQ(host.window.deliveries().size(), 1u);
    EXPECT_EQ(device.window.deliveries().size(), 1u);

    const std::string toDevice = loopbackPeer(device.port);
    const std::string toHost = loopbackPeer(host.port);
    // The request appears once as sent, so it was not repeated although three retries were
    // allowed.
    const std::vector<std::string> hostLines = {
        "打开udp成功",
        "  to " + toDevice + "：terAddr 001.002., length 012, cmdType 07, pos 3, state 1",
        "from " + toDevice + "：terAddr 001.002., length 008, cmdType 87",
        "关闭日志",
    };
    const std::vector<std::string> deviceLines = {
        "打开udp成功",
        "from " + toHost + "：terAddr 001.002., length 012, cmdType 07, pos 3, state 1",
        "  to " + toHost + "：terAddr 001.002., length 008, cmdType 87",
        "关闭日志",
    };
    EXPECT_EQ(host.logLines(), hostLines);
    EXPECT_EQ(device.logLines(), deviceLines);
}

// sendRsp puts nothing in the request queue, so the host expects no answer. The missing "  to"
// line in the device's log, read after the stop, proves that it acknowledged neither frame.
TEST_F(KivOverUdp, FramesThatAreNeitherRequestNorResponseAreOnlyDelivered) {
    const Bytes event = frames::kivFrame(10, 0x1C);
    const Bytes alarm = frames::kivFrame(10, 0x1D);
    host.engine.sendRsp(test::loopbackIp(), device.networkPort(), event.data(), 10);
    host.engine.sendRsp(test::loopbackIp(), device.networkPort(), alarm.data(), 10);
    ASSERT_TRUE(device.window.waitForCount(2));
    EXPECT_EQ(device.window.deliveries()[0].bytes, event);
    EXPECT_EQ(device.window.deliveries()[1].bytes, alarm);
    stopAndCount(host, device);
    EXPECT_TRUE(host.window.deliveries().empty());
    EXPECT_EQ(test::linesStartingWith(device.logLines(), "  to").size(), 0u);
}

TEST_F(KivOverUdp, SilentPeerGetsTheRequestOnScheduleThenItIsGivenUp) {
    UdpPeer silent;
    const Bytes request = frames::kivFrame(8, 0x10);
    sendRequest(host, test::loopbackIp(), silent.networkPort(), request, 2, 1);

    // Two retries make three copies in all. Each is kept with its arrival time for the spacing
    // checks below.
    std::vector<test::Datagram> copies;
    for (int i = 0; i < 3; ++i) {
        auto copy = silent.receive(kWaitMs);
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(copy->bytes, request);
        copies.push_back(*copy);
    }
    ASSERT_TRUE(host.window.waitForCount(1));
    // Taken after the wait has returned, so it can be later than the real moment but not earlier.
    // That can only lengthen the last span, which is tested against a lower bound.
    const auto givenUpAt = std::chrono::steady_clock::now();
    const test::Delivery& givenUp = host.window.deliveries()[0];
    EXPECT_EQ(givenUp.kind, 1u);
    EXPECT_EQ(givenUp.bytes, request);
    EXPECT_EQ(givenUp.ip, test::loopbackIp());
    EXPECT_EQ(givenUp.port, silent.networkPort());
    // The request comes back with the retries and interval it was sent with, not with what was
    // left of them.
    EXPECT_EQ(givenUp.retries, 2);
    EXPECT_EQ(givenUp.interval, 1);
    // A timeout of 0 polls without waiting: no fourth copy went out before the request was given
    // up.
    EXPECT_FALSE(silent.receive(0).has_value());

    // Ten passes of 100 ms lie between sends; the first pass after a send may
    // come at once, so a span is at least nine passes.
    const auto atLeast = std::chrono::milliseconds(850);
    EXPECT_GE(copies[1].at - copies[0].at, atLeast);
    EXPECT_GE(copies[2].at - copies[1].at, atLeast);
    EXPECT_GE(givenUpAt - copies[2].at, atLeast);
    stopAndCount(host, device);
}

TEST_F(KivOverUdp, EachPeerHasItsOwnQueueWithOneRequestInFlight) {
    UdpPeer first;
    UdpPeer second;
    const Bytes a1 = frames::kivFrame(8, 0x10);
    const Bytes a2 = frames::kivFrame(8, 0x11);
    const Bytes b1 = frames::kivFrame(8, 0x12);
    // An interval of 20 is about twenty seconds, twice the longest single wait here, which keeps
    // resends from being mistaken for the next request in the queue.
    sendRequest(host, test::loopbackIp(), first.networkPort(), a1, 5, 20);
    sendRequest(host, test::loopbackIp(), first.networkPort(), a2, 5, 20);
    sendRequest(host, test::loopbackIp(), second.networkPort(), b1, 5, 20);

    auto sent = first.receive(kWaitMs);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->bytes, a1);
    sent = second.receive(kWaitMs);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->bytes, b1);
    // b1 was handed over after a2, so a2 waits in the first peer's queue.
    EXPECT_FALSE(first.receive(0).has_value());
    // Pending counts the requests in flight, a1 and b1, as well as a2, which has not been sent
    // yet.
    EXPECT_EQ(host.engine.pendingRequests(), 3u);

    // An answer to the second request does not complete the head.
    ASSERT_TRUE(first.sendTo(host.port, frames::kivFrame(8, 0x91)));
    ASSERT_TRUE(first.sendTo(host.port, frames::kivFrame(8, 0x90)));
    sent = first.receive(kWaitMs);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->bytes, a2);

    // The same 0x91 counts now, because a2 has become the head. With 0x92 for b1, the host has
    // received four responses, one of them unmatched.
    ASSERT_TRUE(first.sendTo(host.port, frames::kivFrame(8, 0x91)));
    ASSERT_TRUE(second.sendTo(host.port, frames::kivFrame(8, 0x92)));
    ASSERT_TRUE(host.window.waitForCount(4));
    EXPECT_EQ(host.window.count(0), 4u);  // every response is delivered, matched or not
    stopAndCount(host, device);
}

// One row of the broadcast test: which socket answers, and what must follow from it.
struct BroadcastCase {
    const char* name;
    bool answerFromRequestPort;
    std::uint8_t firstGivenUp;  // command type of the first request given up
    std::size_t givenUp;        // requests given up in all
};

// Inherits the two running stations and adds the parameter. The device is started too but takes no
// part; plain sockets play the peers.
class KivBroadcast : public KivOverUdp, public ::testing::WithParamInterface<BroadcastCase> {};

// A request to a.b.c.255 port P is answered by whoever answers from port P.
TEST_P(KivBroadcast, AnswerMatchesByPortAlone) {
    UdpPeer requestPort;
    UdpPeer otherPort;
    const std::uint32_t broadcast = frames::networkIp(127, 0, 0, 255);
    sendRequest(host, broadcast, requestPort.networkPort(), frames::kivFrame(8, 0x07), 1, 1);
    sendRequest(host, broadcast, requestPort.networkPort(), frames::kivFrame(8, 0x08), 1, 1);

    UdpPeer& responder = GetParam().answerFromRequestPort ? requestPort : otherPort;
    // 0x87 answers the first request, 0x07. From the request's port it completes that request and
    // only 0x08 is given up; from the other port it matches nothing and both run out.
    ASSERT_TRUE(responder.sendTo(host.port, frames::kivFrame(8, 0x87)));

    // The second request waits behind the first, so it can only be given up
    // first when the first was answered.
    ASSERT_TRUE(host.window.waitUntil([&] { return host.window.count(1) >= 1; }));
    const auto& deliveries = host.window.deliveries();
    // The search cannot end at end(), since the wait above has already seen a delivery of kind 1.
    const auto firstGivenUp = std::find_if(deliveries.begin(), deliveries.end(),
                                           [](const test::Delivery& delivery) { return delivery.kind == 1; });
    EXPECT_EQ(firstGivenUp->bytes[6], GetParam().firstGivenUp);

    // For SamePort this holds at once. For OtherPort the second request must first go through its
    // own send, retry and give-up, which starts after the first has ended.
    ASSERT_TRUE(host.window.waitUntil([&] { return host.window.count(1) >= GetParam().givenUp; }));
    EXPECT_EQ(host.window.count(0), 1u);  // the answer itself
    stopAndCount(host, device);
}

// The last argument turns the row's name into the test's suffix, such as SamePort, in place of a
// bare index.
INSTANTIATE_TEST_SUITE_P(Ports, KivBroadcast,
                         ::testing::Values(BroadcastCase{"SamePort", true, 0x08, 1},
                                           BroadcastCase{"OtherPort", false, 0x07, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last constructor argument is the protocol type an engine accepts: host and device share 7,
// the stranger has 8. The stranger can reuse the device's message number because each station has
// its own window.
class CustomOverUdp : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* station : {&host, &device, &stranger}) {
            ASSERT_TRUE(station->start());
            ASSERT_TRUE(station->openUdp());
        }
    }

    test::TempDir dir;
    Station<CustomEngine> host{"hostLog", kHostMessage, static_cast<unsigned char>(7)};
    Station<CustomEngine> device{"deviceLog", kDeviceMessage, static_cast<unsigned char>(7)};
    Station<CustomEngine> stranger{"strangerLog", kDeviceMessage, static_cast<unsigned char>(8)};
};

TEST_F(CustomOverUdp, RequestIsDeliveredUnansweredUntilTheApplicationResponds) {
    const Bytes request = frames::customFrame(10, 7, 0x05);
    sendRequest(host, test::loopbackIp(), device.networkPort(), request, 3, 1);
    ASSERT_TRUE(device.window.waitForCount(1));
    // Copied rather than referenced, as its address and port are used below to send the response.
    // Both go back to sendRsp unchanged, already in network byte order.
    const test::Delivery atDevice = device.window.deliveries()[0];
    EXPECT_EQ(atDevice.bytes, request);

    const Bytes response = frames::customFrame(10, 7, 0x85);
    device.engine.sendRsp(atDevice.ip, atDevice.port, response.data(), 10);
    ASSERT_TRUE(host.window.waitForCount(1));
    EXPECT_EQ(host.window.deliveries()[0].kind, 0u);
    EXPECT_EQ(host.window.deliveries()[0].bytes, response);
    EXPECT_EQ(host.engine.pendingRequests(), 0u);

    stopAndCount(host, device, stranger);
    // One delivery in all: had the device also acknowledged by itself, as the other protocol does,
    // a second frame would have turned up here.
    EXPECT_EQ(host.window.deliveries().size(), 1u);
    const std::string toHost = loopbackPeer(host.port);
    const std::vector<std::string> deviceLines = {
        "打开udp成功",
        "from " + toHost + "：protocolType 07, length 010, cmdType 05",
        "  to " + toHost + "：protocolType 07, length 010, cmdType 85",
        "关闭日志",
    };
    EXPECT_EQ(device.logLines(), deviceLines);
}

TEST_F(CustomOverUdp, FrameOfAnotherProtocolTypeIsDroppedUnlogged) {
    const Bytes ofType7 = frames::customFrame(10, 7, 0x05);
    const Bytes ofType8 = frames::customFrame(10, 8, 0x1C);
    // The frame to be dropped goes first and the accepted one second. Once the second has been
    // delivered, the first has had its turn, so its absence can be checked without a fixed delay.
    host.engine.sendRsp(test::loopbackIp(), stranger.networkPort(), ofType7.data(), 10);
    host.engine.sendRsp(test::loopbackIp(), stranger.networkPort(), ofType8.data(), 10);
    ASSERT_TRUE(stranger.window.waitForCount(1));
    EXPECT_EQ(stranger.window.deliveries()[0].bytes, ofType8);
    stopAndCount(host, device, stranger);
    EXPECT_EQ(stranger.window.deliveries().size(), 1u);
    EXPECT_EQ(stranger.logLines().size(), 3u);  // opened, one "from" line, closed
}

// The exported classes end to end: a host and a device through the façades.
TEST(ExchangeClassesOverUdp, KivRequestAndAcknowledgement) {
    test::TempDir dir;
    // The log does not create its folder, and its lines are lost while the folder is missing.
    std::filesystem::create_directory("kivLog");
    HWND hostWindow = createMessageWindow();
    HWND deviceWindow = createMessageWindow();
    {
        CKivMutual host;
        CKivMutual device;
        const std::uint16_t hostPort = test::freeUdpPort();
        ASSERT_TRUE(host.start(hostWindow, kHostMessage));
        ASSERT_TRUE(host.openUdp(hostPort));
        // Asked for only after the host has opened its own port, so the two cannot be given the
        // same one.
        const std::uint16_t devicePort = test::freeUdpPort();
        ASSERT_TRUE(device.start(deviceWindow, kDeviceMessage));
        ASSERT_TRUE(device.openUdp(devicePort));
        EXPECT_TRUE(host.isOpenUdp());

        Bytes request = frames::kivFrame(8, 0x07);
        host.sendReq(test::loopbackIp(), frames::networkPort(devicePort), request.data(), 8, 3, 1);

        Message message{};
        ASSERT_TRUE(getMessage(deviceWindow, &message, kWaitMs));
        EXPECT_EQ(message.message, kDeviceMessage);
        EXPECT_EQ(message.wParam, 0u);
        // The message carries a pointer to a packet, which belongs to the receiver until
        // recoverPacket. It must go back to the object that posted it: this one to the device, the
        // next one to the host.
        auto* packet = reinterpret_cast<CPacket*>(message.lParam);
        EXPECT_EQ(Bytes(packet->data, packet->data + packet->length), request);
        device.recoverPacket(packet);

        ASSERT_TRUE(getMessage(hostWindow, &message, kWaitMs));
        EXPECT_EQ(message.wParam, 0u);
        packet = reinterpret_cast<CPacket*>(message.lParam);
        EXPECT_EQ(packet->data[6], 0x87);
        host.recoverPacket(packet);

        host.close();
        device.close();
    }
    destroyMessageWindow(hostWindow);
    destroyMessageWindow(deviceWindow);
    // Both wrote into the class's folder, the day's one file.
    EXPECT_EQ(test::linesStartingWith(test::logTexts("kivLog"), "-----").size(), 2u);
}

}  // namespace
}  // namespace mutual
