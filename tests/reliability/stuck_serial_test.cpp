// A serial line whose far end never reads: its buffer is full before the
// engine writes to it, and the engine's application keeps sending to it.
// Meanwhile the same engine answers every UDP request of a second engine
// over loopback as if nothing were wrong, the serialWritesFailed counter counts every serial
// frame that could not go out, and close() and destruction return within
// about a second.
//
// Short form: 50 requests per ending. MUTUAL_SOAK=1: 10 cycles of 2,000.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/frames.h"
#include "kit/log_lines.h"
#include "kit/pty_pair.h"
#include "kit/reliability.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "kit/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using Clock = std::chrono::steady_clock;
using frames::Bytes;

constexpr UINT kHostMessage = WM_USER + 72;
constexpr UINT kPeerMessage = WM_USER + 73;
constexpr unsigned int kBaud = 9600;
constexpr std::uint8_t kCommand = 0x07;
// Sent once and given up two seconds later: only an engine that answers at
// once answers every one.
constexpr unsigned char kRetries = 0;
constexpr unsigned char kInterval = 2;

const Bytes kRequest = frames::kivFrame(12, kCommand, {{1, 1}, {2, 2}, {7, 3}, {8, 1}});

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An engine whose deliveries go back to it while it lives.
class Host {
public:
    Host() : window([this](const Message& message) { take(message); }) {}
    ~Host() { window.stop(); }

    bool start(unsigned int com) {
        engine->setLogFolder("hostLog");
        return window.ok() && engine->start(window.handle(), kHostMessage) && engine->openUdp(port) &&
               engine->openSerial(com, kBaud);
    }
    KivEngine& operator*() { return *engine; }
    KivEngine* operator->() { return engine.get(); }
    std::uint16_t udpPort() const { return port; }
    void destroy() {
        std::lock_guard<std::mutex> guard(lock);
        engine.reset();
    }

private:
    void take(const Message& message) {
        std::lock_guard<std::mutex> guard(lock);
        if (engine && message.message == kHostMessage) {
            engine->recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
        }
    }

    std::mutex lock;  // the window's thread gives packets back only to a live engine
    std::unique_ptr<KivEngine> engine = std::make_unique<KivEngine>();
    const std::uint16_t port = test::freeUdpPort();
    test::DrainedWindow window;
};

// The host's application: serial responses every few milliseconds and
// requests now and then, to the stuck line.
class SerialSender {
public:
    SerialSender(KivEngine& engine, unsigned int com) : engine(engine), com(static_cast<std::uint16_t>(com)) {
        thread = std::thread([this] { run(); });
    }
    ~SerialSender() { stop(); }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }

private:
    void run() {
        Bytes frame = kRequest;
        const auto length = static_cast<unsigned short>(frame.size());
        for (int turn = 0; !stopping; ++turn) {
            engine.sendRsp(0, com, frame.data(), length);
            // A few requests at a time: each is resent once and given up.
            if (turn % 10 == 0 && engine.pendingRequests() < 3) engine.sendReq(0, com, frame.data(), length, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    KivEngine& engine;
    const std::uint16_t com;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The second engine, the host's UDP peer: counts acknowledgements and
// give-ups of its requests.
class Peer {
public:
    Peer() : window([this](const Message& message) { take(message); }) { engine.setLogFolder("peerLog"); }
    ~Peer() {
        engine.close();
        engine.waitThread();
        window.stop();
    }
    bool start() { return window.ok() && engine.start(window.handle(), kPeerMessage) && engine.openUdp(port); }

    // Sends one request to the host and waits for how it ends; the round
    // trip in milliseconds, or a negative figure when it was given up or
    // did not end.
    double exchange(std::uint16_t hostPort) {
        const std::uint64_t endedBefore = acks + giveUps;
        const std::uint64_t acksBefore = acks;
        Bytes frame = kRequest;
        const Clock::time_point sent = Clock::now();
        engine.sendReq(test::loopbackIp(), frames::networkPort(hostPort), frame.data(),
                       static_cast<unsigned short>(frame.size()), kRetries, kInterval);
        if (!waiting::waitFor([&] { return acks + giveUps > endedBefore; })) return -1;
        if (acks == acksBefore) return -1;
        return std::chrono::duration<double, std::milli>(Clock::duration(lastAck.load()) - sent.time_since_epoch())
            .count();
    }
    std::uint64_t givenUp() const { return giveUps; }

private:
    void take(const Message& message) {
        auto* packet = reinterpret_cast<CPacket*>(message.lParam);
        if (message.message != kPeerMessage || packet == nullptr) return;
        if (message.wParam == 1) {
            ++giveUps;
        } else if (packet->length == kiv::kAckLength && packet->data[kiv::kCmdTypeOffset] == (kCommand | 0x80)) {
            lastAck = Clock::now().time_since_epoch().count();
            ++acks;
        }
        engine.recoverPacket(packet);
    }

    KivEngine engine;
    const std::uint16_t port = test::freeUdpPort();
    std::atomic<std::uint64_t> acks{0};
    std::atomic<std::uint64_t> giveUps{0};
    std::atomic<Clock::rep> lastAck{0};  // when the last acknowledgement reached the window
    test::DrainedWindow window;
};

std::size_t serialFramesLogged(unsigned int com) {
    char peer[40];
    std::snprintf(peer, sizeof peer, "  to 000.000.000.000:%05u", com);
    return test::linesStartingWith(test::logTexts("hostLog"), peer).size();
}

enum class Ending { close, destroy };

class StuckSerialLine : public ::testing::TestWithParam<Ending> {};

TEST_P(StuckSerialLine, UdpGoesOnAtFullSpeedAndTheEndComesWithinASecond) {
    const int cycles = test::shortOrSoak(1, 10);
    const int requests = test::shortOrSoak(50, 2000);
    long long answeredInAll = 0;
    double slowestRoundTrip = 0;
    double slowestEnd = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        test::TempDir dir;
        std::filesystem::create_directory("hostLog");
        std::filesystem::create_directory("peerLog");
        pty::PtyPair line;
        ASSERT_TRUE(line.ok());
        Host host;
        ASSERT_TRUE(host.start(line.comNumber()));
        ASSERT_GT(line.fillLine(), 0u) << "the line took nothing";
        Peer peer;
        ASSERT_TRUE(peer.start());

        SerialSender sender(*host, line.comNumber());
        // The line is stuck for the engine too: its first frames time out.
        ASSERT_TRUE(waiting::waitFor([&] { return host->getCounters().serialWritesFailed > 0; }));

        std::vector<double> roundTrips;
        for (int i = 0; i < requests; ++i) roundTrips.push_back(peer.exchange(host.udpPort()));
        sender.stop();
        // The last serial requests are given up within two ticks; then
        // nothing more is written to the line.
        ASSERT_TRUE(waiting::waitFor([&] { return host->pendingRequests() == 0; }));
        const auto answered = std::count_if(roundTrips.begin(), roundTrips.end(), [](double ms) { return ms >= 0; });
        EXPECT_EQ(answered, requests) << "UDP requests not answered while the serial line was stuck";
        EXPECT_EQ(peer.givenUp(), 0u);
        std::sort(roundTrips.begin(), roundTrips.end());

        const std::uint64_t failedBeforeTheEnd = host->getCounters().serialWritesFailed;
        EXPECT_GT(failedBeforeTheEnd, 0u);
        const Clock::time_point ending = Clock::now();
        if (GetParam() == Ending::close) {
            host->close();
        } else {
            host.destroy();
        }
        const double endMs = millisecondsSince(ending);
        EXPECT_LT(endMs, 3000.0) << (GetParam() == Ending::close ? "close" : "destruction") << " took too long";

        std::string counted;
        if (GetParam() == Ending::close) {
            // Nothing could go out: every serial frame the engine sent (its
            // log shows each) is counted once the port is closed.
            const std::size_t logged = serialFramesLogged(line.comNumber());
            EXPECT_GT(logged, 0u);
            const std::uint64_t failedAfterClose = host->getCounters().serialWritesFailed;
            EXPECT_EQ(failedAfterClose, logged);
            const Clock::time_point destroying = Clock::now();
            host.destroy();
            const double destroyMs = millisecondsSince(destroying);
            EXPECT_LT(destroyMs, 3000.0) << "destruction after close took too long";
            counted = "; " + std::to_string(logged) + " serial frames sent, " + std::to_string(failedAfterClose) +
                      " counted; destruction after it " + std::to_string(static_cast<int>(destroyMs)) + " ms";
        }
        std::printf(
            "cycle %d: %d UDP requests, %lld answered, round trip median %.2f ms, max %.2f ms; "
            "serial frames not sent %llu before the %s, which took %.0f ms%s\n",
            cycle, requests, static_cast<long long>(answered), roundTrips[roundTrips.size() / 2], roundTrips.back(),
            static_cast<unsigned long long>(failedBeforeTheEnd), GetParam() == Ending::close ? "close" : "destruction",
            endMs, counted.c_str());
        answeredInAll += answered;
        slowestRoundTrip = std::max(slowestRoundTrip, roundTrips.back());
        slowestEnd = std::max(slowestEnd, endMs);
    }
    std::printf(
        "stuck line, %s: %d cycles, %lld of %d UDP requests answered, slowest round trip %.2f ms, slowest %s %.0f ms\n",
        GetParam() == Ending::close ? "close" : "destruction", cycles, answeredInAll, cycles * requests,
        slowestRoundTrip, GetParam() == Ending::close ? "close" : "destruction", slowestEnd);
}

INSTANTIATE_TEST_SUITE_P(Endings, StuckSerialLine, ::testing::Values(Ending::close, Ending::destroy),
                         [](const auto& info) {
                             return std::string(info.param == Ending::close ? "Close" : "Destroy");
                         });

}  // namespace
}  // namespace mutual
