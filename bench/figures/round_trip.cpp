// P1: request -> automatic acknowledgement between two exchange objects,
// one request in flight, against a raw blocking ping-pong of the same sizes
// (blocking sendto and recv, no poll): once as the machine gives the
// threads their CPUs, once with every thread of both pinned to one CPU,
// where what each costs in CPU per trip shows.
#include <optional>
#include <string>

#include "figures/figures.h"
#include "harness/blocking_baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/raw_udp.h"
#include "harness/work_dir.h"

namespace bench {

namespace {

Row measureRoundTrips(const Options& options, bool pinned) {
    std::optional<PinToOneCpu> pin;
    if (pinned) pin.emplace();
    Row row;
    {
        BlockingUdpEcho rawDevice(kAckSize);
        KivApp device(freeUdpPort());
        KivHost host(freeUdpPort());
        std::uint8_t frame[kRequestSize];
        buildKivFrame(frame, kRequestSize, 0x07);
        auto libraryTrip = [&]() -> std::int64_t {
            return host.roundTrip(loopbackIp(), toNetworkOrder16(device.udpPort()), frame, kRequestSize);
        };
        for (int i = 0; i < 200; ++i) libraryTrip();
        Alternation runs = alternate(
            options.rounds, [&] { return blockingPingPong(rawDevice.port(), kRequestSize, options.roundSeconds); },
            [&] { return ratePerSecond(options.roundSeconds, libraryTrip); });
        row.library = median(runs.library);
        row.baseline = median(runs.baseline);
        row.note = spreadNote(runs) + "; log folder absent";
        if (pinned) row.note += "; every thread on CPU " + std::to_string(pin->cpu());
    }
    pin.reset();
    row.id = "P1";
    row.measure = pinned ? "UDP round trips, request -> auto ack, 1 in flight, one CPU"
                         : "UDP round trips, request -> auto ack, 1 in flight";
    row.unit = "trips/s";
    row.goal = Goal::RatioAtLeast;
    row.limit = pinned ? 0.45 : 0.9;
    row.baselineName = pinned ? "raw blocking ping-pong, one CPU" : "raw blocking ping-pong";
    return row;
}

}  // namespace

void figureRoundTrip(const Options& options, Report& report) {
    WorkDir dir("round-trip", false);
    report.add(measureRoundTrips(options, false));
    report.add(measureRoundTrips(options, true));
}

}  // namespace bench
