// P1: request -> automatic acknowledgement between two exchange objects,
// one request in flight, against a raw blocking ping-pong of the same sizes.
#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"

namespace bench {

void figureRoundTrip(const Options& options, Report& report) {
    WorkDir dir("round-trip", false);
    UdpEcho rawDevice(kAckSize);
    KivApp device(freeUdpPort());
    KivHost host(freeUdpPort());
    std::uint8_t frame[kRequestSize];
    buildKivFrame(frame, kRequestSize, 0x07);
    auto libraryTrip = [&]() -> std::int64_t {
        return host.roundTrip(loopbackIp(), toNetworkOrder16(device.udpPort()), frame, kRequestSize);
    };
    for (int i = 0; i < 200; ++i) libraryTrip();

    Alternation runs = alternate(
        options.rounds, [&] { return udpPingPong(rawDevice.port(), kRequestSize, options.roundSeconds); },
        [&] { return ratePerSecond(options.roundSeconds, libraryTrip); });

    Row row;
    row.id = "P1";
    row.measure = "UDP round trips, request -> auto ack, 1 in flight";
    row.unit = "trips/s";
    row.library = median(runs.library);
    row.baseline = median(runs.baseline);
    row.goal = Goal::RatioAtLeast;
    row.limit = 0.5;
    row.baselineName = "raw blocking ping-pong";
    row.note = spreadNote(runs) + "; log folder absent";
    report.add(row);
}

}  // namespace bench
