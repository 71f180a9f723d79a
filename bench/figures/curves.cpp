// The two curves of the plots, as data files in the folder of --data: frames
// per second against frames in flight (1 to 256) for the library (log on, as
// P2) and the blocking echo, by turns at each point; and the cost per frame
// against the number of peers (10 to 100,000, as P4). The first also has the
// raw epoll device and the asio device (both with the same copied log lines)
// at each point. Each point also goes into the table, for information.
#include <cmath>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "competitors/epoll_device.h"
#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/blocking_baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"
#ifdef MUTUAL_BENCH_HAVE_ASIO
#include "competitors/asio_exchange.h"
#endif

namespace bench {

namespace {

// Returns null when no folder was given or the file cannot be opened; the figures then skip their
// data lines and still fill the report. The caller closes the file.
std::FILE* openData(const Options& options, const char* name, const char* header) {
    if (options.dataDir.empty()) return nullptr;
    std::FILE* file = std::fopen((options.dataDir + "/" + name).c_str(), "w");
    if (file != nullptr) std::fprintf(file, "%s\n", header);
    return file;
}

}  // namespace

// Measures every contender at every point with the same load generator. The devices live for the
// whole curve, so later points run on devices already warmed by earlier ones.
void figureInFlightCurve(const Options& options, Report& report) {
    WorkDir dir("in-flight", true);
    BlockingUdpEcho rawDevice(kAckSize);
    EpollDevice epollDevice(kAckSize, "competitor.log");
    KivApp device(freeUdpPort());
    UdpLoad load;
    // A short run whose result is discarded, so the library device has exchanged frames before its
    // first measured round.
    load.run(device.udpPort(), kRequestSize, 64, 1, 0.1);
    auto rateOf = [&](std::uint16_t port, int inFlight) {
        // Half a normal round per measurement, since the curve repeats it for each point and
        // contender.
        return load.run(port, kRequestSize, inFlight, 1, options.roundSeconds / 2).rate;
    };
    // This order fixes the indexes used below: 0 echo, 1 library, 2 epoll and, when built, 3 asio.
    // A new contender has to be added to the names and the data columns as well.
    std::vector<std::uint16_t> ports = {rawDevice.port(), device.udpPort(), epollDevice.port()};
#ifdef MUTUAL_BENCH_HAVE_ASIO
    AsioExchange asioDevice(kAckSize, true, "competitor.log");
    ports.push_back(asioDevice.port());
#endif
    std::FILE* data = openData(options, "in_flight.dat",
                               "# in_flight library echo epoll_device asio_device (frames per second; - where not run)");
    const std::vector<int> points = options.smoke ? std::vector<int>{1, 64} : std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256};
    const int rounds = options.rounds < 3 ? options.rounds : 3;
    for (int inFlight : points) {
        std::vector<std::function<double()>> contenders;
        // The port is captured by value because the loop variable ends with each iteration, while
        // the contenders are called after the loop.
        for (std::uint16_t port : ports) contenders.push_back([&, port] { return rateOf(port, inFlight); });
        const std::vector<std::vector<double>> results = alternateMany(rounds, contenders);
        static const char* const kNames[] = {"raw blocking echo", "", "raw epoll device", "standalone asio device"};
        // Index 1 is left out because it is the library itself, which appears in each row beside
        // the baseline. Without asio there are three results, so index 3 is skipped.
        for (std::size_t against : {0, 2, 3}) {
            if (against >= results.size()) continue;
            Row row;
            row.id = "C1";
            row.measure = "UDP frames acked + delivered, log on, " + std::to_string(inFlight) + " in flight";
            row.unit = "frames/s";
            row.library = median(results[1]);
            row.baseline = median(results[against]);
            row.goal = Goal::None;
            row.baselineName = kNames[against];
            // The baseline goes first and the library second.
            row.note = spreadNote(Alternation{results[against], results[1]});
            if (against != 0) row.note += "; the same log bytes (copied lines)";
            report.add(row);
        }
        if (data != nullptr) {
            // The columns put the library before the echo, to match the file's header, so the
            // indexes run 1, 0, 2.
            std::fprintf(data, "%d %.0f %.0f %.0f ", inFlight, median(results[1]), median(results[0]), median(results[2]));
            if (results.size() > 3) {
                std::fprintf(data, "%.0f\n", median(results[3]));
            } else {
                // The dash keeps the number of columns the same in builds without asio.
                std::fprintf(data, "-\n");
            }
        }
    }
    if (data != nullptr) std::fclose(data);
}

// Shows how the cost of a frame changes with the number of peers while the load in flight stays at
// 64, so the peer count is what varies between points.
void figurePeerCurve(const Options& options, Report& report) {
    constexpr int kInFlight = 64;
    WorkDir dir("peer-curve", false);
    std::FILE* data = openData(options, "peers.dat", "# peers library_ns_per_frame");
    const std::vector<unsigned int> points =
        options.smoke ? std::vector<unsigned int>{10, 100} : std::vector<unsigned int>{10, 100, 1000, 10000, 100000};
    for (unsigned int peers : points) {
        // A new device for each point, so peers met at a smaller point do not count towards a
        // larger one. The warm-up then repeats short runs until the replies reach twice the peer
        // count, for example 20 replies for 10 peers.
        KivApp device(freeUdpPort());
        UdpLoad load;
        // Every peer is heard twice before anything is measured.
        std::uint64_t replies = 0;
        while (replies < 2ull * peers) replies += load.run(device.udpPort(), kRequestSize, kInFlight, peers, 0.2).replies;
        std::vector<double> costs;
        for (int round = 0; round < (options.rounds < 3 ? options.rounds : 3); ++round) {
            double rate = load.run(device.udpPort(), kRequestSize, kInFlight, peers, options.roundSeconds / 2).rate;
            // Turns a rate into time per frame: 500,000 frames/s gives 1e9 / 500,000 = 2000 ns. A
            // round with no replies is recorded as 0 rather than dividing by zero.
            costs.push_back(rate > 0 ? 1e9 / rate : 0);
        }
        Row row;
        row.id = "C2";
        row.measure = "cost per frame, " + std::to_string(peers) + " peers";
        row.unit = "ns/frame";
        row.library = median(costs);
        // There is nothing to compare with here, so the baseline is not a number and the ratio is
        // switched off.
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
