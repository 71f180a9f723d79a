// The two curves of the plots, as data files in the folder of --data: frames
// per second against frames in flight (1 to 256) for the library (log on, as
// P2) and the blocking echo, by turns at each point; and the cost per frame
// against the number of peers (10 to 100,000, as P4). Each point also goes
// into the table, for information.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/blocking_baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"

namespace bench {

namespace {

std::FILE* openData(const Options& options, const char* name, const char* header) {
    if (options.dataDir.empty()) return nullptr;
    std::FILE* file = std::fopen((options.dataDir + "/" + name).c_str(), "w");
    if (file != nullptr) std::fprintf(file, "%s\n", header);
    return file;
}

}  // namespace

void figureInFlightCurve(const Options& options, Report& report) {
    WorkDir dir("in-flight", true);
    BlockingUdpEcho rawDevice(kAckSize);
    KivApp device(freeUdpPort());
    UdpLoad load;
    load.run(device.udpPort(), kRequestSize, 64, 1, 0.1);
    std::FILE* data = openData(options, "in_flight.dat", "# in_flight library_frames_per_s echo_frames_per_s");
    const std::vector<int> points = options.smoke ? std::vector<int>{1, 64} : std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256};
    const int rounds = options.rounds < 3 ? options.rounds : 3;
    for (int inFlight : points) {
        Alternation runs = alternate(
            rounds, [&] { return load.run(rawDevice.port(), kRequestSize, inFlight, 1, options.roundSeconds / 2).rate; },
            [&] { return load.run(device.udpPort(), kRequestSize, inFlight, 1, options.roundSeconds / 2).rate; });
        Row row;
        row.id = "C1";
        row.measure = "UDP frames acked + delivered, log on, " + std::to_string(inFlight) + " in flight";
        row.unit = "frames/s";
        row.library = median(runs.library);
        row.baseline = median(runs.baseline);
        row.goal = Goal::None;
        row.baselineName = "raw blocking echo";
        row.note = spreadNote(runs);
        report.add(row);
        if (data != nullptr) std::fprintf(data, "%d %.0f %.0f\n", inFlight, row.library, row.baseline);
    }
    if (data != nullptr) std::fclose(data);
}

void figurePeerCurve(const Options& options, Report& report) {
    constexpr int kInFlight = 64;
    WorkDir dir("peer-curve", false);
    std::FILE* data = openData(options, "peers.dat", "# peers library_ns_per_frame");
    const std::vector<unsigned int> points =
        options.smoke ? std::vector<unsigned int>{10, 100} : std::vector<unsigned int>{10, 100, 1000, 10000, 100000};
    for (unsigned int peers : points) {
        KivApp device(freeUdpPort());
        UdpLoad load;
        // Every peer is heard twice before anything is measured.
        std::uint64_t replies = 0;
        while (replies < 2ull * peers) replies += load.run(device.udpPort(), kRequestSize, kInFlight, peers, 0.2).replies;
        std::vector<double> costs;
        for (int round = 0; round < (options.rounds < 3 ? options.rounds : 3); ++round) {
            double rate = load.run(device.udpPort(), kRequestSize, kInFlight, peers, options.roundSeconds / 2).rate;
            costs.push_back(rate > 0 ? 1e9 / rate : 0);
        }
        Row row;
        row.id = "C2";
        row.measure = "cost per frame, " + std::to_string(peers) + " peers";
        row.unit = "ns/frame";
        row.library = median(costs);
        row.baseline = NAN;
        row.showRatio = false;
        row.goal = Goal::None;
        row.baselineName = "-";
        row.note = std::to_string(costs.size()) + " rounds, median; 64 in flight, round robin over the peers";
        report.add(row);
        if (data != nullptr) std::fprintf(data, "%u %.0f\n", peers, row.library);
    }
    if (data != nullptr) std::fclose(data);
}

}  // namespace bench
