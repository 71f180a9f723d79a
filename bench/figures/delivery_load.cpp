// P2: frames a device acknowledges and delivers with its log enabled, under
// a load generator keeping 64 requests in flight, against a blocking echo
// thread (recvfrom, sendto) under the same load.
#include <string>

#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/blocking_baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"

namespace bench {

void figureDeliveryLoad(const Options& options, Report& report) {
    constexpr int kInFlight = 64;
    WorkDir dir("delivery-load", true);
    BlockingUdpEcho rawDevice(kAckSize);
    KivApp device(freeUdpPort());
    UdpLoad load;
    std::uint64_t sentToDevice = 0;
    std::uint64_t stalls = 0;
    sentToDevice += load.run(device.udpPort(), kRequestSize, kInFlight, 1, 0.1).sent;

    Alternation runs = alternate(
        options.rounds,
        [&] { return load.run(rawDevice.port(), kRequestSize, kInFlight, 1, options.roundSeconds).rate; },
        [&] {
            LoadResult result = load.run(device.udpPort(), kRequestSize, kInFlight, 1, options.roundSeconds);
            sentToDevice += result.sent;
            stalls += result.stalls;
            return result.rate;
        });
    bool allDelivered = device.waitDelivered(sentToDevice, 5000);

    Row row;
    row.id = "P2";
    row.measure = "UDP frames acked + delivered, log on, 64 in flight";
    row.unit = "frames/s";
    row.library = median(runs.library);
    row.baseline = median(runs.baseline);
    row.goal = Goal::RatioAtLeast;
    row.limit = 0.7;
    row.baselineName = "raw blocking echo";
    row.note = spreadNote(runs) + "; delivered " + std::to_string(device.delivered()) + " of " +
               std::to_string(sentToDevice) + " sent, " + std::to_string(stalls) + " stalls of 50 ms; log " +
               std::to_string(dir.logBytes() / 1024) + " KiB";
    if (!allDelivered) row.failure = "frames lost";
    report.add(row);
}

}  // namespace bench
