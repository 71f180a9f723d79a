// P2: frames a device acknowledges and delivers, under a load generator
// keeping 64 requests in flight, against a blocking echo thread (recvfrom,
// sendto) under the same load, and against what a user would write instead:
// a standalone-asio device (its application thread takes every frame) and a
// raw epoll + recvmmsg/sendmmsg device. Once with the library's log on (the
// competitors then write the same bytes of log, copied lines), once off.
#include <filesystem>
#include <functional>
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

constexpr int kInFlight = 64;

// The values index both the results and the names in deliveryRow, so they must follow the order in
// which the contenders are added. kAsio stays last because it is optional.
enum Contender { kEcho, kLibrary, kEpoll, kAsio };

// Builds one comparison from the medians of all rounds. The library's figure is the same in each
// row of a pass; the baseline, goal and note change.
Row deliveryRow(const std::vector<std::vector<double>>& results, Contender against, bool logOn) {
    static const char* const kNames[] = {"raw blocking echo", "", "raw epoll device", "standalone asio device"};
    Row row;
    row.id = "P2";
    row.measure = std::string("UDP frames acked + delivered, log ") + (logOn ? "on" : "off") + ", 64 in flight";
    row.unit = "frames/s";
    row.library = median(results[kLibrary]);
    row.baseline = median(results[against]);
    row.baselineName = kNames[against];
    row.goal = Goal::None;
    // The one case with a target: with the log on, the library must reach 1.1 times the echo, so
    // 110 frames for every 100. The other rows are informative.
    if (against == kEcho && logOn) {
        row.goal = Goal::RatioAtLeast;
        row.limit = 1.1;
    }
    row.note = spreadNote(Alternation{results[against], results[kLibrary]});
    if (against == kEpoll || against == kAsio) {
        row.note += logOn ? "; the competitor writes the same log bytes (copied lines)" : "; no log on either side";
    }
    if (against == kEcho && logOn) row.note += "; the echo writes no log";
    return row;
}

}  // namespace

// Runs the whole comparison twice, with the log on and then off, building new devices and counters
// for each pass so that neither carries over into the other.
void figureDeliveryLoad(const Options& options, Report& report) {
    for (bool logOn : {true, false}) {
        WorkDir dir(logOn ? "delivery-load" : "delivery-load-no-log", logOn);
        const std::string competitorLog = logOn ? "competitor.log" : "";
        BlockingUdpEcho rawDevice(kAckSize);
        EpollDevice epollDevice(kAckSize, competitorLog);
        KivApp device(freeUdpPort());
        UdpLoad load;
        // Counts every request sent to the library device, the warm-up included, because the
        // device's own delivery count also starts at its construction.
        std::uint64_t sentToDevice = 0;
        std::uint64_t stalls = 0;
        sentToDevice += load.run(device.udpPort(), kRequestSize, kInFlight, 1, 0.1).sent;
        // Keeps the rate alone, which is enough for the competitors. The library has its own
        // lambda below because its sent and stall counts are needed for the delivery check and the
        // note.
        auto rateOf = [&](std::uint16_t port) { return load.run(port, kRequestSize, kInFlight, 1, options.roundSeconds).rate; };
        std::vector<std::function<double()>> contenders = {
            [&] { return rateOf(rawDevice.port()); },
            [&] {
                LoadResult result = load.run(device.udpPort(), kRequestSize, kInFlight, 1, options.roundSeconds);
                sentToDevice += result.sent;
                stalls += result.stalls;
                return result.rate;
            },
            [&] { return rateOf(epollDevice.port()); }};
#ifdef MUTUAL_BENCH_HAVE_ASIO
        // Must outlive the alternateMany call, since the contender refers to it by reference.
        AsioExchange asioDevice(kAckSize, true, competitorLog);
        contenders.push_back([&] { return rateOf(asioDevice.port()); });
#endif
        const std::vector<std::vector<double>> results = alternateMany(options.rounds, contenders);
        // An acknowledged frame may still be on its way to the application, so the count gets up
        // to 5 s to catch up before frames are called lost.
        const bool allDelivered = device.waitDelivered(sentToDevice, 5000);
        std::error_code ignored;
        const unsigned long long competitorBytes = logOn ? std::filesystem::file_size(competitorLog, ignored) : 0;

        Row row = deliveryRow(results, kEcho, logOn);
        row.note += "; delivered " + std::to_string(device.delivered()) + " of " + std::to_string(sentToDevice) +
                    " sent, " + std::to_string(stalls) + " stalls of 50 ms";
        // The competitors' log lies in the same folder, so its size is subtracted first. The
        // division rounds down: 300,000 - 100,000 bytes is reported as 195 KiB.
        if (logOn) row.note += "; library log " + std::to_string((dir.logBytes() - competitorBytes) / 1024) + " KiB";
        // A loss marks the row as failed, but the row is still reported with its rates.
        if (!allDelivered) row.failure = "frames lost";
        report.add(row);
        report.add(deliveryRow(results, kEpoll, logOn));
        // Without asio there are three results, and 3 > 3 is false, so the row is left out; with
        // it, 4 > 3 holds.
        if (results.size() > kAsio) report.add(deliveryRow(results, kAsio, logOn));
    }
}

}  // namespace bench
