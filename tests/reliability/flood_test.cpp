// A flood of datagrams at the engine's port does not stall the application's
// own exchanges: the 100 ms pass keeps its schedule, so requests are resent
// and end (answered or given up) on time, and the application learns each
// outcome.
//
// Short form: the flood runs for a few seconds. MUTUAL_SOAK=1: for a minute,
// with more exchanges. Both print the latencies with and without the flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/engine_station.h"
#include "kit/frames.h"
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

constexpr UINT kHostMessage = WM_USER + 90;
constexpr UINT kDeviceMessage = WM_USER + 91;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Senders that blast valid requests at a port from threads of their own.
class Flood {
public:
    Flood(std::uint16_t port, int threads) {
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([this, port, i] { blast(port, static_cast<std::uint8_t>(i)); });
        }
    }
    ~Flood() { stop(); }
    void stop() {
        running = false;
        for (std::thread& worker : workers) {
            if (worker.joinable()) worker.join();
        }
    }
    std::uint64_t sent() const { return count; }

private:
    void blast(std::uint16_t port, std::uint8_t id) {
        test::UdpPeer source;
        Bytes frame = frames::kivFrame(10, 0x07, {{1, id}});
        while (running) {
            if (source.sendTo(port, frame)) ++count;
        }
    }

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> count{0};
    std::vector<std::thread> workers;
};

// The host: an engine whose application window is emptied by a thread of
// its own, noting when each of the application's requests ended.
class FloodedHost {
public:
    FloodedHost()
        : window([this](const Message& m) { onMessage(m); }) {
        std::filesystem::create_directory("hostLog");
        engine.setLogFolder("hostLog");
    }
    ~FloodedHost() {
        engine.close();
        engine.waitThread();
        window.stop();
    }
    bool start() {
        port = test::freeUdpPort();
        return window.ok() && engine.start(window.handle(), kHostMessage) && engine.openUdp(port);
    }
    // Sends the request and waits until it ended; the milliseconds it took,
    // or a negative value when it did not end in time.
    double exchange(std::uint16_t peerPort, const Bytes& request, unsigned char retries, bool* answered) {
        const std::size_t endedBefore = ended();
        const Clock::time_point start = Clock::now();
        engine.sendReq(test::loopbackIp(), frames::networkPort(peerPort), request.data(),
                       static_cast<unsigned short>(request.size()), retries, 1);
        if (!waiting::waitFor([&] { return ended() > endedBefore; }, (retries + 3) * 1000)) return -1;
        const double took = msSince(start);
        std::lock_guard<std::mutex> guard(lock);
        *answered = lastEndAnswered;
        return took;
    }
    std::size_t ended() {
        std::lock_guard<std::mutex> guard(lock);
        return endings;
    }

    KivEngine engine;
    std::uint16_t port = 0;

private:
    void onMessage(const Message& m) {
        if (m.message != kHostMessage) return;
        auto* packet = reinterpret_cast<CPacket*>(m.lParam);
        const bool givenUp = m.wParam == 1;
        const bool answer = !givenUp && packet->length == kiv::kAckLength && packet->data[6] >= 0x80 &&
                            frames::networkPort(packet->port) != port;
        if (givenUp || answer) {
            std::lock_guard<std::mutex> guard(lock);
            ++endings;
            lastEndAnswered = answer;
        }
        engine.recoverPacket(packet);
    }

    test::DrainedWindow window;
    std::mutex lock;
    std::size_t endings = 0;
    bool lastEndAnswered = false;
};

struct Latencies {
    std::vector<double> ms;
    int answered = 0;
    int givenUp = 0;
    int lost = 0;  // never ended
    double median() {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
    double worst() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

Latencies runExchanges(FloodedHost& host, std::uint16_t devicePort, int count) {
    Latencies result;
    for (int i = 0; i < count; ++i) {
        const Bytes request = frames::kivFrame(8, 0x05, {{1, static_cast<std::uint8_t>(i)}});
        bool answered = false;
        const double took = host.exchange(devicePort, request, 2, &answered);
        if (took < 0) {
            ++result.lost;
            continue;
        }
        result.ms.push_back(took);
        ++(answered ? result.answered : result.givenUp);
    }
    return result;
}

class FloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(device.openUdp());
    }
    void TearDown() override { device.stop(); }

    test::TempDir dir;
    FloodedHost host;
    test::Station<KivEngine> device{"deviceLog", kDeviceMessage};
};

// Every exchange ends within its schedule (three sends a second apart and
// the give-up a second later) with and without the flood; the figures are
// printed for the record.
TEST_F(FloodTest, TheApplicationsExchangesEndOnScheduleUnderAFlood) {
    const int exchanges = test::shortOrSoak(4, 40);
    Latencies quiet = runExchanges(host, device.port, exchanges);
    EXPECT_EQ(quiet.lost, 0);
    EXPECT_EQ(quiet.answered, exchanges);

    Flood flood(host.port, test::shortOrSoak(1, 4));
    ASSERT_TRUE(waiting::waitFor([&] { return host.engine.getCounters().udpFramesReceived > 1000; }));
    const Clock::time_point floodStart = Clock::now();
    Latencies flooded = runExchanges(host, device.port, exchanges);
    const double floodSeconds = msSince(floodStart) / 1000;
    const MutualCounters counters = host.engine.getCounters();
    flood.stop();

    EXPECT_EQ(flooded.lost, 0) << "every request ended";
    EXPECT_EQ(flooded.answered + flooded.givenUp, exchanges);
    std::printf(
        "flood: %.0f datagrams/s sent, %.0f/s handled by the engine; exchanges: quiet median %.1f ms worst %.1f ms; "
        "flooded median %.1f ms worst %.1f ms, %d answered, %d given up\n",
        static_cast<double>(flood.sent()) / floodSeconds,
        static_cast<double>(counters.udpFramesReceived) / floodSeconds, quiet.median(), quiet.worst(),
        flooded.median(), flooded.worst(), flooded.answered, flooded.givenUp);
}

// A device that never answers: the request goes out three times, a second
// apart, then is given up, while the flood goes on.
TEST_F(FloodTest, ResendsKeepTheirSpacingUnderAFlood) {
    test::UdpPeer silent;
    Flood flood(host.port, 1);
    ASSERT_TRUE(waiting::waitFor([&] { return host.engine.getCounters().udpFramesReceived > 1000; }));
    const Bytes request = frames::kivFrame(8, 0x05);
    const std::size_t endedBefore = host.ended();
    host.engine.sendReq(test::loopbackIp(), silent.networkPort(), request.data(), 8, 2, 1);
    std::vector<Clock::time_point> seen;
    while (seen.size() < 3) {
        auto datagram = silent.receive(waiting::kWaitMs);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->bytes, request);
        seen.push_back(Clock::now());
    }
    ASSERT_TRUE(waiting::waitFor([&] { return host.ended() > endedBefore; }));
    const Clock::time_point givenUp = Clock::now();
    flood.stop();
    seen.push_back(givenUp);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const double gap = std::chrono::duration<double, std::milli>(seen[i] - seen[i - 1]).count();
        std::printf("gap %zu: %.1f ms (schedule 1000 ms)\n", i, gap);
        // Generous: a loaded 2-core machine with sanitizers must not fail it.
        EXPECT_GT(gap, 500.0);
        EXPECT_LT(gap, 2500.0);
    }
    EXPECT_EQ(host.engine.getCounters().requestsQueued, 1u);
}

}  // namespace
}  // namespace mutual
