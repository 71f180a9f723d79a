// P4: the cost of one acknowledged, delivered frame when the device hears
// from many distinct peers, against the same with 10 peers: 10,000 peers
// (each with its channel), 100,000 (past the 65,536-channel limit of the
// peer table: the rest are served by its scratch channel) and a flood of
// 2,000,000 distinct sources, with the memory that flood adds once the table
// is at its limit.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"

namespace bench {

namespace {

constexpr int kInFlight = 64;
constexpr unsigned int kChannelLimit = 65536;  // the peer table's default

// At least count replies, round robin over the peers from where the load
// left off.
void sendFrames(UdpLoad& load, KivApp& device, unsigned int peers, std::uint64_t count) {
    std::uint64_t replies = 0;
    while (replies < count) replies += load.run(device.udpPort(), kRequestSize, kInFlight, peers, 0.2).replies;
}

std::string count(unsigned int n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

}  // namespace

void figurePeerCount(const Options& options, Report& report) {
    const unsigned int fewPeers = 10;
    WorkDir dir("peer-count", false);
    KivApp few(freeUdpPort());
    UdpLoad fewLoad;
    fewLoad.run(few.udpPort(), kRequestSize, kInFlight, fewPeers, 0.1);
    auto costNs = [&](UdpLoad& load, KivApp& device, unsigned int peers) {
        double rate = load.run(device.udpPort(), kRequestSize, kInFlight, peers, options.roundSeconds).rate;
        return rate > 0 ? 1e9 / rate : 0;
    };

    // The flood runs first, while the process holds no memory that other
    // devices freed and that the flood's table could reuse unseen; its rows
    // are shown last.
    const unsigned int peerCounts[] = {options.smoke ? 600u : 2000000u, options.smoke ? 200u : 10000u,
                                       options.smoke ? 300u : 100000u};
    std::vector<Row> floodRows;
    for (unsigned int peers : peerCounts) {
        KivApp many(freeUdpPort());
        UdpLoad manyLoad;
        // Every peer is heard twice before anything is measured; a flood
        // only until the table is at its limit and past it.
        const double residentBefore = residentMiB();
        const unsigned int warmPeers = std::min(peers, options.smoke ? 200u : 100000u);
        sendFrames(manyLoad, many, peers, 2ull * warmPeers);
        const double residentAtLimit = residentMiB();
        Alternation runs = alternate(
            options.rounds, [&] { return costNs(fewLoad, few, fewPeers); },
            [&] { return costNs(manyLoad, many, peers); });

        const bool flood = peers > 2 * warmPeers;
        Row row;
        row.id = "P4";
        row.measure = "cost per frame, " + count(peers) + (flood ? " sources" : " peers") + " vs " +
                      std::to_string(fewPeers);
        row.unit = "ns/frame";
        row.library = median(runs.library);
        row.baseline = median(runs.baseline);
        row.goal = Goal::RatioAtMost;
        row.limit = 1.3;
        row.baselineName = "the same with " + std::to_string(fewPeers) + " peers";
        row.note = spreadNote(runs) + "; 64 in flight, round robin over the peers, log folder absent";
        if (peers > kChannelLimit && !flood) {
            row.note += "; " + count(kChannelLimit) + " peers with a channel, " + count(peers - kChannelLimit) +
                        " served by the scratch channel";
        } else if (flood) {
            row.note += "; measured after " + count(2 * warmPeers) + " frames, each measured frame from a new source";
        }
        if (!flood) {
            report.add(row);
            continue;
        }
        floodRows.push_back(row);

        // The rest of the flood, then what it added to the process.
        sendFrames(manyLoad, many, peers, peers - 2ull * warmPeers);
        const double residentAfter = residentMiB();
        Row memory;
        memory.id = "P4";
        memory.measure = "memory added by sources " + count(2 * warmPeers + 1) + " to " + count(peers);
        memory.unit = "MiB";
        memory.library = residentAfter - residentAtLimit;
        memory.baseline = residentAtLimit - residentBefore;
        memory.goal = Goal::RatioAtMost;
        memory.limit = 0.1;
        memory.baselineName = "the first " + count(2 * warmPeers) + " sources";
        memory.valid = !std::isnan(residentBefore);
        memory.note = "resident memory of the process (VmRSS): " + formatValue(residentBefore) + " MiB before, " +
                      formatValue(residentAtLimit) + " at the limit, " + formatValue(residentAfter) + " after " +
                      count(peers) + " sources";
        floodRows.push_back(memory);
    }
    for (const Row& row : floodRows) report.add(row);
}

}  // namespace bench
