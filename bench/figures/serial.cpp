// P5: 12-byte request frames through an exchange object on a pty pair (each
// acknowledged on the line and delivered, nothing lost), against two raw
// programs on ptys of their own: a reader that acknowledges every frame
// (one 8-byte acknowledgement a frame, those of one read in one write) under
// the same load of 64 frames in flight, and the pty's own copy rate.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/blocking_baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"
#include "kit/pty_pair.h"

namespace bench {

void figureSerial(const Options& options, Report& report) {
    constexpr int kInFlight = 64;
    WorkDir dir("serial", true);
    pty::PtyPair copyLine;
    pty::PtyPair ackLine;
    pty::PtyPair line;
    if (!copyLine.ok() || !ackLine.ok() || !line.ok()) {
        std::fprintf(stderr, "bench: cannot make a pty pair\n");
        std::exit(2);
    }
    PtyAckReader rawDevice(ackLine.slavePath(), kRequestSize, kAckSize);
    KivApp device(0);
    if (!device.kiv().openSerial(line.comNumber(), 115200)) {
        std::fprintf(stderr, "bench: openSerial on %s failed\n", line.slavePath().c_str());
        std::exit(2);
    }
    std::uint8_t frame[kRequestSize];
    buildKivFrame(frame, kRequestSize, 0x07);
    std::uint64_t sentToDevice = ptyLoad(line, frame, kRequestSize, kAckSize, kInFlight, 0.1).sent;
    std::uint64_t acked = 0;
    std::uint64_t stalls = 0;

    std::vector<std::vector<double>> runs = alternateMany(
        options.rounds,
        {[&] { return ptyCopyRate(copyLine.masterFd(), copyLine.slavePath(), kRequestSize, options.roundSeconds); },
         [&] { return ptyLoad(ackLine, frame, kRequestSize, kAckSize, kInFlight, options.roundSeconds).rate; },
         [&] {
             LoadResult result = ptyLoad(line, frame, kRequestSize, kAckSize, kInFlight, options.roundSeconds);
             sentToDevice += result.sent;
             acked += result.replies;
             stalls += result.stalls;
             return result.rate;
         }});
    bool allDelivered = device.waitDelivered(sentToDevice, 5000);
    device.kiv().closeSerial();

    const char* names[] = {"raw pty copy", "raw acknowledging pty reader"};
    const double limits[] = {0.1, 0.5};
    for (int baseline : {1, 0}) {
        Row row;
        row.id = "P5";
        row.measure = "12-byte frames over a pty, acked + delivered, log on";
        row.unit = "frames/s";
        row.library = median(runs[2]);
        row.baseline = median(runs[static_cast<std::size_t>(baseline)]);
        row.goal = Goal::RatioAtLeast;
        row.limit = limits[baseline];
        row.baselineName = names[baseline];
        Alternation pair{runs[static_cast<std::size_t>(baseline)], runs[2]};
        row.note = spreadNote(pair) + "; delivered " + std::to_string(device.delivered()) + " of " +
                   std::to_string(sentToDevice) + " written, " + std::to_string(stalls) + " stalls of 50 ms; log " +
                   std::to_string(dir.logBytes() / 1024) + " KiB";
        if (!allDelivered || stalls > 0) row.failure = "frames lost";
        report.add(row);
    }
}

}  // namespace bench
