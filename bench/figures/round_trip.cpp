// P1: request -> automatic acknowledgement between two exchange objects,
// one request in flight, against a raw blocking ping-pong of the same sizes
// (blocking sendto and recv, no poll), and against the raw programs with the
// library's four threads (four hand-overs a trip, and the library's three):
// once as the machine gives the threads their CPUs, once with every thread
// pinned to one CPU, where what each costs in CPU per trip shows. Beside them, what a user would write instead: the
// same round trip between two standalone-asio programs, and the blocking
// client against a raw epoll + recvmmsg/sendmmsg device.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "competitors/epoll_device.h"
#include "figures/figures.h"
#include "harness/blocking_baselines.h"
#include "harness/handed_over_ping_pong.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/raw_udp.h"
#include "harness/work_dir.h"
#ifdef MUTUAL_BENCH_HAVE_ASIO
#include "competitors/asio_exchange.h"
#endif

namespace bench {

namespace {

struct RoundTripRuns {
    std::vector<double> pingPong;    // raw, two threads
    std::vector<double> handedOver;  // raw, four threads, four hand-overs a trip
    std::vector<double> sendsOnCaller;  // raw, four threads, the library's three hand-overs
    std::vector<double> waitingInPoll;  // the same, its socket threads waiting in poll()
    std::vector<double> library;
    std::vector<double> asio;         // two asio programs; empty without asio
    std::vector<double> epollDevice;  // blocking client, raw epoll device
    int cpu = -1;  // pinned to it; -1 not pinned
};

RoundTripRuns runRoundTrips(const Options& options, bool pinned) {
    std::optional<PinToOneCpu> pin;
    if (pinned) pin.emplace();
    RoundTripRuns runs;
    if (pin) runs.cpu = pin->cpu();
    BlockingUdpEcho rawDevice(kAckSize);
    KivApp device(freeUdpPort());
    KivHost host(freeUdpPort());
    std::uint8_t frame[kRequestSize];
    buildKivFrame(frame, kRequestSize, 0x07);
    auto libraryTrip = [&]() -> std::int64_t {
        return host.roundTrip(loopbackIp(), toNetworkOrder16(device.udpPort()), frame, kRequestSize);
    };
    for (int i = 0; i < 200; ++i) libraryTrip();
    EpollDevice epollDevice(kAckSize);
    std::vector<std::function<double()>> contenders = {
        [&] { return blockingPingPong(rawDevice.port(), kRequestSize, options.roundSeconds); },
        [&] { return ratePerSecond(options.roundSeconds, libraryTrip); },
        [&] { return blockingPingPong(epollDevice.port(), kRequestSize, options.roundSeconds); },
        // Where the CPU is shared, what the hand-offs cost shows.
        [&] { return handedOverPingPong(kRequestSize, kAckSize, options.roundSeconds); },
        [&] { return handedOverPingPong(kRequestSize, kAckSize, options.roundSeconds, HandOvers::Three); },
        [&] {
            return handedOverPingPong(kRequestSize, kAckSize, options.roundSeconds, HandOvers::ThreeWaitingInPoll);
        }};
#ifdef MUTUAL_BENCH_HAVE_ASIO
    AsioExchange asioDevice(kAckSize, true);
    AsioExchange asioHost(kAckSize, false);
    contenders.push_back([&] {
        return ratePerSecond(options.roundSeconds,
                             [&]() -> std::int64_t { return asioHost.roundTrip(asioDevice.port(), frame, kRequestSize); });
    });
#endif
    std::vector<std::vector<double>> results = alternateMany(options.rounds, contenders);
    runs.pingPong = results[0];
    runs.library = results[1];
    runs.epollDevice = results[2];
    runs.handedOver = results[3];
    runs.sendsOnCaller = results[4];
    runs.waitingInPoll = results[5];
    if (results.size() > 6) runs.asio = results[6];
    return runs;
}

enum class Against { PingPong, HandOffs, SameHandOffs, SameHandOffsPolling, EpollDevice, Asio };

Row roundTripRow(const RoundTripRuns& runs, bool pinned, Against against) {
    const std::vector<double>& baseline = against == Against::PingPong      ? runs.pingPong
                                          : against == Against::HandOffs    ? runs.handedOver
                                          : against == Against::SameHandOffs ? runs.sendsOnCaller
                                          : against == Against::SameHandOffsPolling ? runs.waitingInPoll
                                          : against == Against::EpollDevice ? runs.epollDevice
                                                                            : runs.asio;
    Row row;
    row.id = "P1";
    row.measure = pinned ? "UDP round trips, request -> auto ack, 1 in flight, one CPU"
                         : "UDP round trips, request -> auto ack, 1 in flight";
    row.unit = "trips/s";
    row.library = median(runs.library);
    row.baseline = median(baseline);
    row.note = spreadNote(Alternation{baseline, runs.library}) + "; log folder absent";
    if (pinned) row.note += "; every thread on CPU " + std::to_string(runs.cpu);
    row.goal = Goal::None;
    // What a raw program with the library's threads makes of the two-thread one's trips.
    auto shareOfPingPong = [&](const char* what, const std::vector<double>& trips) {
        char share[160];
        std::snprintf(share, sizeof share, "; %s%.2fx the trips of the two-thread one", what,
                      median(trips) / median(runs.pingPong));
        row.note += share;
    };
    switch (against) {
        case Against::PingPong:
            row.goal = Goal::RatioAtLeast;
            row.limit = pinned ? 0.5 : 0.9;
            row.baselineName = pinned ? "raw blocking ping-pong, one CPU" : "raw blocking ping-pong";
            break;
        case Against::HandOffs:
            if (pinned) {
                row.goal = Goal::RatioAtLeast;
                row.limit = 1.0;
            }
            row.baselineName = pinned ? "raw, the library's 4 threads, one CPU" : "raw, the library's 4 threads";
            shareOfPingPong("that raw program makes ", runs.handedOver);
            break;
        case Against::SameHandOffs:
            row.baselineName = pinned ? "raw, the library's 3 hand-overs, one CPU" : "raw, the library's 3 hand-overs";
            shareOfPingPong("requests sent on the application thread, blocking recv; ", runs.sendsOnCaller);
            break;
        case Against::SameHandOffsPolling:
            row.baselineName = pinned ? "raw, 3 hand-overs, poll then read, one CPU" : "raw, 3 hand-overs, poll then read";
            shareOfPingPong("as the row above, each socket thread waiting in poll() before it reads; ", runs.waitingInPoll);
            break;
        case Against::EpollDevice:
            row.baselineName = pinned ? "raw epoll device, one CPU" : "raw epoll device";
            row.note += "; blocking client, epoll + recvmmsg/sendmmsg device";
            break;
        case Against::Asio:
            if (!pinned) {
                row.goal = Goal::RatioAtLeast;
                row.limit = 1.3;
            }
            row.baselineName = pinned ? "standalone asio, one CPU" : "standalone asio";
            row.note += "; both ends asio programs (io thread + application thread each)";
            break;
    }
    return row;
}

}  // namespace

void figureRoundTrip(const Options& options, Report& report) {
    WorkDir dir("round-trip", false);
    for (bool pinned : {false, true}) {
        const RoundTripRuns runs = runRoundTrips(options, pinned);
        for (Against against :
             {Against::PingPong, Against::HandOffs, Against::SameHandOffs, Against::SameHandOffsPolling,
              Against::EpollDevice, Against::Asio}) {
            if (against == Against::Asio && runs.asio.empty()) continue;
            report.add(roundTripRow(runs, pinned, against));
        }
    }
}

}  // namespace bench
