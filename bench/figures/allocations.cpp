// P3: heap allocations per exchanged frame in steady state, both exchange
// objects in this process, logs enabled: every round, and the rounds in which
// no pool made packets for a new peak. The raw ping-pong beside it shows
// that the harness itself allocates nothing while counting.
#include <algorithm>
#include <string>
#include <vector>

#include "figures/figures.h"
#include "harness/alloc_counter.h"
#include "harness/baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/raw_udp.h"
#include "harness/work_dir.h"

namespace bench {
namespace {

// Allocations per frame over trips round trips (two frames each).
template <typename Trip>
double allocationsPerFrame(int trips, Trip trip) {
    allocCountStart();
    int done = 0;
    for (int i = 0; i < trips; ++i) done += trip();
    std::uint64_t count = allocCountStop();
    return done > 0 ? static_cast<double>(count) / (2.0 * done) : 0;
}

}  // namespace

void figureAllocations(const Options& options, Report& report) {
    Row row;
    row.id = "P3";
    row.measure = "heap allocations per exchanged frame, both sides, log on";
    row.unit = "allocs/frame";
    row.goal = Goal::ValueAtMost;
    row.limit = 0;
    row.baselineName = "raw blocking ping-pong";
    if (!allocHookActive()) {
        row.valid = false;
        row.note = "not measured: this build has no malloc hook (sanitizer build)";
        report.add(row);
        return;
    }
    const int warmTrips = options.smoke ? 100 : 5000;
    const int trips = options.smoke ? 200 : 20000;
    WorkDir dir("allocations", true);
    UdpEcho rawDevice(kAckSize);
    KivApp device(freeUdpPort());
    KivHost host(freeUdpPort());
    RawUdp rawClient;
    std::uint8_t frame[kRequestSize];
    buildKivFrame(frame, kRequestSize, 0x07);
    std::uint8_t reply[256];
    auto libraryTrip = [&] { return host.roundTrip(loopbackIp(), toNetworkOrder16(device.udpPort()), frame, kRequestSize); };
    auto rawTrip = [&] {
        rawClient.sendTo(loopbackIp(), toNetworkOrder16(rawDevice.port()), frame, kRequestSize);
        return rawClient.receive(reply, sizeof reply, 1000) > 0 ? 1 : 0;
    };
    for (int i = 0; i < warmTrips; ++i) {
        libraryTrip();
        rawTrip();
    }
    device.waitDelivered(warmTrips, 2000);

    // A pool makes packets only for a new peak of packets out at once (the
    // device's application may fall behind for a moment); the rounds in which
    // neither pool grew show the steady state.
    auto packetsMade = [&] { return host.kiv().getCounters().packetsMade + device.kiv().getCounters().packetsMade; };
    std::vector<double> steadyRounds;
    std::vector<double> growingRounds;
    Alternation runs = alternate(
        std::min(options.rounds, 3), [&] { return allocationsPerFrame(trips, rawTrip); },
        [&] {
            const std::uint64_t madeBefore = packetsMade();
            const double perFrame = allocationsPerFrame(trips, libraryTrip);
            (packetsMade() == madeBefore ? steadyRounds : growingRounds).push_back(perFrame);
            return perFrame;
        });
    const std::string rounds = " of " + std::to_string(runs.library.size()) + " rounds of " + std::to_string(trips) +
                               " round trips after " + std::to_string(warmTrips) +
                               " warm-up trips; whole process, all threads";
    row.baseline = *std::max_element(runs.baseline.begin(), runs.baseline.end());
    row.library = *std::max_element(runs.library.begin(), runs.library.end());
    row.goal = Goal::None;
    row.measure += ", every round";
    row.note = "worst" + rounds + "; " + std::to_string(growingRounds.size()) +
               " rounds in which a pool made packets for a new peak";
    report.add(row);

    Row steady = row;
    steady.measure = "heap allocations per exchanged frame, both sides, log on, no new peak";
    steady.goal = Goal::ValueAtMost;
    if (steadyRounds.empty()) {
        steady.valid = false;
        steady.note = "not measured: a pool grew in every round";
    } else {
        steady.library = *std::max_element(steadyRounds.begin(), steadyRounds.end());
        steady.note = "worst of the " + std::to_string(steadyRounds.size()) + " rounds in which no pool grew" + rounds;
    }
    report.add(steady);
}

}  // namespace bench
