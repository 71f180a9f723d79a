// Bad input at the exchange API, on both protocols: empty and oversized
// sends, the serial address with no COM port, start and close twice, and full
// message queues on either side. Nothing crashes, no packet is lost, and each
// outcome is the one the public headers document.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/delivery_window.h"
#include "kit/frames.h"
#include "kit/held_engine.h"
#include "kit/log_lines.h"
#include "kit/reliability.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "kit/wine.h"
#include "mutual/message_window.h"
#include "kit/custom_engine.h"
#include "kit/kiv_engine.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kDeliveryMessage = WM_USER + 60;
constexpr unsigned char kProtocolType = 7;
constexpr std::size_t kQueueCapacity = 10000;  // posted messages a window holds


using HeldKivEngine = test::HeldEngine<KivEngine>;
using HeldCustomEngine = test::HeldEngine<CustomEngine>;

// What differs between the protocols here: how to make the engine, and a
// frame it delivers without answering it.
template <class Engine>
struct Protocol;

template <>
struct Protocol<HeldKivEngine> {
    static std::unique_ptr<HeldKivEngine> make() { return std::make_unique<HeldKivEngine>(); }
    static Bytes event() { return frames::kivFrame(10, 0x1C); }
};

template <>
struct Protocol<HeldCustomEngine> {
    static std::unique_ptr<HeldCustomEngine> make() { return std::make_unique<HeldCustomEngine>(kProtocolType); }
    static Bytes event() { return frames::customFrame(10, kProtocolType, 0x05); }
};

template <class Engine>
class BadInput : public ::testing::Test {
protected:
    BadInput() {
        std::filesystem::create_directory("apiLog");
        engine->setLogFolder("apiLog");
    }

    void startWithUdp() {
        ASSERT_TRUE(engine->start(window.handle(), kDeliveryMessage));
        udpPort = test::freeUdpPort();
        ASSERT_TRUE(engine->openUdp(udpPort));
    }
    std::uint16_t peerPort() const { return peer.networkPort(); }
    // Closes, waits for the thread, takes back every delivery.
    void stop() {
        engine->close();
        engine->waitThread();
        window.drain();
    }

    test::TempDir dir;
    test::UdpPeer peer;
    std::uint16_t udpPort = 0;  // the engine's, host byte order
    std::unique_ptr<Engine> engine = Protocol<Engine>::make();
    test::DeliveryWindow window{kDeliveryMessage, [this](CPacket* packet) { engine->recoverPacket(packet); }};
};

using Engines = ::testing::Types<HeldKivEngine, HeldCustomEngine>;
TYPED_TEST_SUITE(BadInput, Engines);

TYPED_TEST(BadInput, RequestsOfEveryLengthEndOnceOrAreNeverTaken) {
    struct Case {
        bool nullData;
        unsigned short length;
        bool taken;
    };
    const Case cases[] = {{true, 0, true}, {false, 1023, true}, {false, 1024, false}, {false, 65535, false}};
    this->startWithUdp();
    const Bytes filler(65535, 0x41);
    std::size_t expectedGiveUps = 0;
    for (const Case& c : cases) {
        const std::size_t madeBefore = this->engine->pool.made();
        this->engine->sendReq(test::loopbackIp(), this->peerPort(), c.nullData ? nullptr : filler.data(), c.length, 1,
                              0);
        if (!c.taken) {
            EXPECT_EQ(this->engine->pool.made(), madeBefore) << c.length;
            EXPECT_EQ(this->engine->pool.outstanding(), 0u) << c.length;
            continue;
        }
        // The silent peer sees the first send and the resend, then it is given up.
        for (int send = 0; send < 2; ++send) {
            const auto datagram = this->peer.receive(waiting::kWaitMs);
            ASSERT_TRUE(datagram) << c.length;
            EXPECT_EQ(datagram->bytes.size(), c.length);
        }
        ++expectedGiveUps;
        ASSERT_TRUE(this->window.waitUntil([&] { return this->window.count(1) == expectedGiveUps; })) << c.length;
        const test::Delivery& givenUp = this->window.deliveries().back();
        EXPECT_EQ(givenUp.bytes.size(), c.length);
        EXPECT_EQ(givenUp.port, this->peerPort());
    }
    this->stop();
    EXPECT_EQ(this->engine->pendingRequests(), 0u);
    EXPECT_EQ(this->engine->pool.outstanding(), 0u);
}

TYPED_TEST(BadInput, SerialAddressWithoutAComPortSendsNothingAndGivesUp) {
    ASSERT_TRUE(this->engine->start(this->window.handle(), kDeliveryMessage));
    Bytes frame = Protocol<TypeParam>::event();
    const auto length = static_cast<unsigned short>(frame.size());
    this->engine->sendRsp(0, 3, frame.data(), length);
    this->engine->sendReq(0, 3, frame.data(), length, 1, 0);
    ASSERT_TRUE(this->window.waitUntil([&] { return this->window.count(1) == 1; }));
    const test::Delivery& givenUp = this->window.deliveries().back();
    EXPECT_EQ(givenUp.ip, 0u);
    EXPECT_EQ(givenUp.port, 3u);
    EXPECT_EQ(givenUp.bytes, frame);
    this->stop();
    EXPECT_EQ(this->engine->pool.outstanding(), 0u);
    // Nothing went on any line, so no frame was logged.
    EXPECT_TRUE(test::linesStartingWith(test::logTexts("apiLog"), "  to").empty());
}

TYPED_TEST(BadInput, StartTwiceKeepsOneThreadAndCloseTwiceIsHarmless) {
    this->engine->close();  // never started: nothing to do
    EXPECT_FALSE(this->engine->isStart());
    ASSERT_TRUE(this->engine->start(this->window.handle(), kDeliveryMessage));
    const int threads = test::liveThreads();
    ASSERT_TRUE(this->engine->start(this->window.handle(), kDeliveryMessage));
    EXPECT_TRUE(this->engine->isStart());
    EXPECT_EQ(test::liveThreads(), threads);
    this->engine->close();
    this->engine->close();
    this->engine->waitThread();
    EXPECT_FALSE(this->engine->isStart());
    this->engine->recoverPacket(nullptr);  // ignored
    EXPECT_EQ(this->engine->pool.outstanding(), 0u);
}

// Frames the full window refuses come home (a refused request is not
// acknowledged, so its device sends it again); the outcome of the
// application's own request waits in the engine until the window has room.
TYPED_TEST(BadInput, AFullApplicationWindowRefusesFramesButTheGiveUpWaitsForRoom) {
    MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
    this->startWithUdp();
    const Bytes event = Protocol<TypeParam>::event();
    // Fill the window that nobody empties, a batch at a time so that the
    // engine's socket never overflows.
    for (int batch = 0; batch < 400 && this->engine->pool.outstanding() < kQueueCapacity; ++batch) {
        const std::size_t before = this->engine->pool.outstanding();
        for (int i = 0; i < 50; ++i) {
            this->peer.sendTo(this->udpPort, event);
        }
        waiting::waitFor([&] { return this->engine->pool.outstanding() >= std::min(before + 50, kQueueCapacity); },
                         2000);
    }
    ASSERT_EQ(this->engine->pool.outstanding(), kQueueCapacity);
    const std::uint64_t framesBefore = this->engine->getCounters().udpFramesReceived;
    const std::uint64_t refusedBefore = this->engine->getCounters().postsRefused;
    // Past the capacity: the frames find no room and come home; the give-up
    // waits.
    for (int i = 0; i < 20; ++i) {
        this->peer.sendTo(this->udpPort, event);
    }
    Bytes request = Protocol<TypeParam>::event();
    this->engine->sendReq(test::loopbackIp(), this->peerPort(), request.data(),
                          static_cast<unsigned short>(request.size()), 1, 0);
    ASSERT_TRUE(waiting::waitFor([&] { return this->engine->getCounters().outcomesWaiting == 1; }));
    ASSERT_TRUE(waiting::waitFor([&] { return this->engine->getCounters().udpFramesReceived == framesBefore + 20; }));
    EXPECT_EQ(this->engine->pendingRequests(), 0u);
    EXPECT_EQ(this->engine->pool.outstanding(), kQueueCapacity + 1) << "the refused frames came home";
    // The give-up waits and is posted later: refused it is not.
    EXPECT_EQ(this->engine->getCounters().postsRefused, refusedBefore + 20);

    // Room again: the give-up is posted on the next pass.
    ASSERT_TRUE(this->window.waitUntil([&] { return this->window.count(1) == 1; }));
    EXPECT_EQ(this->window.deliveries().back().bytes, request);
    this->stop();
    EXPECT_EQ(this->window.count(0), kQueueCapacity);
    EXPECT_EQ(this->engine->getCounters().outcomesWaiting, 0u);
    EXPECT_EQ(this->engine->pool.outstanding(), 0u);
}

// Sends no longer pass through the engine thread's queue: with that thread
// held, more sends than its queue holds (10,000) all go onto the wire.
TYPED_TEST(BadInput, SendsGoOutWhileTheEngineThreadIsHeld) {
    this->startWithUdp();
    ASSERT_TRUE(this->engine->hold());
    Bytes frame = Protocol<TypeParam>::event();
    const auto length = static_cast<unsigned short>(frame.size());
    constexpr std::size_t kSends = kQueueCapacity + 50;
    for (std::size_t i = 0; i < kSends; ++i) {
        ASSERT_EQ(this->engine->sendResponse(test::loopbackIp(), this->peerPort(), frame.data(), length),
                  MUTUAL_SEND_TAKEN);
    }
    EXPECT_EQ(this->engine->getCounters().udpFramesSent + this->engine->getCounters().udpSendFailures, kSends);
    this->engine->letGo();
    this->stop();
    EXPECT_TRUE(this->window.deliveries().empty());
    EXPECT_EQ(this->engine->pool.outstanding(), 0u);
}

}  // namespace
}  // namespace mutual
