// P1: request -> automatic acknowledgement between two exchange objects,
// one request in flight, against a raw blocking ping-pong of the same sizes
// (blocking sendto and recv, no poll), and against the raw program with the
// library's thread hand-offs: once as the machine gives the threads their
// CPUs, once with every thread pinned to one CPU, where what each costs in
// CPU per trip shows.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "figures/figures.h"
#include "harness/blocking_baselines.h"
#include "harness/handed_over_ping_pong.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/raw_udp.h"
#include "harness/work_dir.h"

namespace bench {

namespace {

struct RoundTripRuns {
    std::vector<double> pingPong;    // raw, two threads
    std::vector<double> handedOver;  // raw, the library's four threads and hand-offs
    std::vector<double> library;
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
    std::vector<std::function<double()>> contenders = {
        [&] { return blockingPingPong(rawDevice.port(), kRequestSize, options.roundSeconds); },
        [&] { return ratePerSecond(options.roundSeconds, libraryTrip); }};
    // Where the CPU is shared, what the hand-offs cost shows.
    if (pinned) contenders.push_back([&] { return handedOverPingPong(kRequestSize, kAckSize, options.roundSeconds); });
    std::vector<std::vector<double>> results = alternateMany(options.rounds, contenders);
    runs.pingPong = results[0];
    runs.library = results[1];
    if (pinned) runs.handedOver = results[2];
    return runs;
}

Row roundTripRow(const RoundTripRuns& runs, bool pinned, bool againstHandOffs) {
    const std::vector<double>& baseline = againstHandOffs ? runs.handedOver : runs.pingPong;
    Row row;
    row.id = "P1";
    row.measure = pinned ? "UDP round trips, request -> auto ack, 1 in flight, one CPU"
                         : "UDP round trips, request -> auto ack, 1 in flight";
    row.unit = "trips/s";
    row.library = median(runs.library);
    row.baseline = median(baseline);
    row.note = spreadNote(Alternation{baseline, runs.library}) + "; log folder absent";
    if (pinned) row.note += "; every thread on CPU " + std::to_string(runs.cpu);
    if (againstHandOffs) {
        row.goal = Goal::None;
        row.baselineName = "raw, the library's 4 threads, one CPU";
        char share[96];
        std::snprintf(share, sizeof share, "; that raw program makes %.2fx the trips of the two-thread one",
                      median(runs.handedOver) / median(runs.pingPong));
        row.note += share;
    } else {
        row.goal = Goal::RatioAtLeast;
        row.limit = pinned ? 0.45 : 0.9;
        row.baselineName = pinned ? "raw blocking ping-pong, one CPU" : "raw blocking ping-pong";
    }
    return row;
}

}  // namespace

void figureRoundTrip(const Options& options, Report& report) {
    WorkDir dir("round-trip", false);
    for (bool pinned : {false, true}) {
        const RoundTripRuns runs = runRoundTrips(options, pinned);
        report.add(roundTripRow(runs, pinned, false));
        if (pinned) report.add(roundTripRow(runs, pinned, true));
    }
}

}  // namespace bench
