// P5: 12-byte request frames through an exchange object on a pty pair (each
// acknowledged on the line and delivered, nothing lost), against a raw copy
// of the same frames through a pty.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"
#include "kit/pty_pair.h"

namespace bench {

void figureSerial(const Options& options, Report& report) {
    constexpr int kInFlight = 64;
    WorkDir dir("serial", false);
    pty::PtyPair rawLine;
    pty::PtyPair line;
    if (!rawLine.ok() || !line.ok()) {
        std::fprintf(stderr, "bench: cannot make a pty pair\n");
        std::exit(2);
    }
    PtyEcho rawDevice(rawLine);
    KivApp device(0);
    if (!device.kiv().openSerial(line.comNumber(), 115200)) {
        std::fprintf(stderr, "bench: openSerial on %s failed\n", line.slavePath().c_str());
        std::exit(2);
    }
    std::uint8_t frame[kRequestSize];
    buildKivFrame(frame, kRequestSize, 0x07);
    std::uint64_t sentToDevice = ptyLoad(line, frame, kRequestSize, kAckSize, kInFlight, 0.1).sent;
    std::uint64_t stalls = 0;

    Alternation runs = alternate(
        options.rounds,
        [&] { return ptyLoad(rawLine, frame, kRequestSize, kRequestSize, kInFlight, options.roundSeconds).rate; },
        [&] {
            LoadResult result = ptyLoad(line, frame, kRequestSize, kAckSize, kInFlight, options.roundSeconds);
            sentToDevice += result.sent;
            stalls += result.stalls;
            return result.rate;
        });
    bool allDelivered = device.waitDelivered(sentToDevice, 5000);
    device.kiv().closeSerial();

    Row row;
    row.id = "P5";
    row.measure = "12-byte frames over a pty, acked + delivered";
    row.unit = "frames/s";
    row.library = median(runs.library);
    row.baseline = median(runs.baseline);
    row.goal = Goal::RatioAtLeast;
    row.limit = 0.1;
    row.baselineName = "raw pty copy";
    row.note = spreadNote(runs) + "; delivered " + std::to_string(device.delivered()) + " of " +
               std::to_string(sentToDevice) + " written, " + std::to_string(stalls) + " stalls of 50 ms";
    if (!allDelivered || stalls > 0) row.failure = "frames lost";
    report.add(row);
}

}  // namespace bench
