// P4: the cost of one acknowledged, delivered frame when the device talks to
// 10,000 distinct peers, against the same with 10 peers.
#include <string>

#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"

namespace bench {

void figurePeerCount(const Options& options, Report& report) {
    constexpr int kInFlight = 64;
    const unsigned int fewPeers = 10;
    const unsigned int manyPeers = options.smoke ? 200 : 10000;
    WorkDir dir("peer-count", false);
    KivApp few(freeUdpPort());
    KivApp many(freeUdpPort());
    UdpLoad fewLoad;
    UdpLoad manyLoad;
    // Every peer gets its channel before anything is measured.
    fewLoad.run(few.udpPort(), kRequestSize, kInFlight, fewPeers, 0.1);
    std::uint64_t warmed = 0;
    while (warmed < 2 * manyPeers) warmed += manyLoad.run(many.udpPort(), kRequestSize, kInFlight, manyPeers, 0.2).replies;

    auto costNs = [&](UdpLoad& load, KivApp& device, unsigned int peers) {
        double rate = load.run(device.udpPort(), kRequestSize, kInFlight, peers, options.roundSeconds).rate;
        return rate > 0 ? 1e9 / rate : 0;
    };
    Alternation runs = alternate(
        options.rounds, [&] { return costNs(fewLoad, few, fewPeers); },
        [&] { return costNs(manyLoad, many, manyPeers); });

    Row row;
    row.id = "P4";
    row.measure = "cost per frame, " + std::to_string(manyPeers) + " peers vs " + std::to_string(fewPeers);
    row.unit = "ns/frame";
    row.library = median(runs.library);
    row.baseline = median(runs.baseline);
    row.goal = Goal::RatioAtMost;
    row.limit = 1.3;
    row.baselineName = "the same with " + std::to_string(fewPeers) + " peers";
    row.note = spreadNote(runs) + "; 64 in flight, round robin over the peers, log folder absent";
    report.add(row);
}

}  // namespace bench
