// P5: 12-byte request frames through an exchange object on a pty pair (each
// acknowledged on the line and delivered, nothing lost), against two raw
// programs on ptys of their own: a reader that acknowledges every frame
// (one 8-byte acknowledgement a frame, those of one read in one write) under
// the same load of 64 frames in flight, and the pty's own copy rate; and
// against raw readers that add, one by one, the rest of the library's work:
// the log lines, then the hand-off of each frame to an application thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures/figures.h"
#include "harness/baselines.h"
#include "harness/blocking_baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/work_dir.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"

namespace bench {

namespace {

constexpr int kInFlight = 64;

// Raw readers that do more and more of the library's serial work, each on a
// pty of its own, cheapest first after the plain acknowledging reader.
struct WorkStep {
    const char* name;
    bool log;
    bool deliver;
};
constexpr WorkStep kWorkSteps[] = {
    {"raw reader + log", true, false},
    {"raw reader + log + delivery", true, true},
};
constexpr std::size_t kStepCount = sizeof kWorkSteps / sizeof kWorkSteps[0];

pty::PtyPair& checked(pty::PtyPair& line) {
    if (!line.ok()) {
        std::fprintf(stderr, "bench: cannot make a pty pair\n");
        std::exit(2);
    }
    return line;
}

Row serialRow(const std::vector<double>& library, const std::vector<double>& baseline, const char* baselineName) {
    Row row;
    row.id = "P5";
    row.measure = "12-byte frames over a pty, acked + delivered, log on";
    row.unit = "frames/s";
    row.library = median(library);
    row.baseline = median(baseline);
    row.baselineName = baselineName;
    row.note = spreadNote(Alternation{baseline, library});
    return row;
}

// "; <what> makes 0.42x the frames of the <of>"
std::string shareNote(const char* what, const std::vector<double>& part, const std::vector<double>& whole,
                      const char* of) {
    char text[200];
    std::snprintf(text, sizeof text, "; %s makes %.3fx the frames of the %s", what, median(part) / median(whole), of);
    return text;
}

}  // namespace

void figureSerial(const Options& options, Report& report) {
    // Beside the library's, so that the figure's log size is the library's alone.
    mutual::test::TempDir rawLogs("mutual-bench-raw-logs");
    WorkDir dir("serial", true);
    pty::PtyPair copyLine;
    pty::PtyPair ackLine;
    pty::PtyPair line;
    pty::PtyPair stepLines[kStepCount];
    checked(copyLine);
    checked(ackLine);
    checked(line);
    for (pty::PtyPair& stepLine : stepLines) checked(stepLine);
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
    // The raw log lines are as long as the library's, on the mean: read
    // once the warm-up's lines are all in the file (it is written out on
    // the engine's pass, so its size stops changing).
    device.waitDelivered(sentToDevice, 5000);
    unsigned long long logged = 0;
    for (int look = 0; look < 40 && (logged == 0 || logged != dir.logBytes()); ++look) {
        logged = dir.logBytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const int lineBytes = logged > 0 && sentToDevice > 0 ? static_cast<int>(logged / (2 * sentToDevice)) : 98;
    std::vector<std::unique_ptr<PtyAckReader>> stepDevices;
    for (std::size_t i = 0; i < kStepCount; ++i) {
        SerialWork work;
        work.logLineBytes = kWorkSteps[i].log ? lineBytes : 0;
        work.logPath = (rawLogs.path() / ("raw-log-" + std::to_string(i) + ".txt")).string();
        work.deliver = kWorkSteps[i].deliver;
        stepDevices.push_back(std::make_unique<PtyAckReader>(stepLines[i].slavePath(), kRequestSize, kAckSize, work));
    }

    std::vector<std::function<double()>> contenders = {
        [&] { return ptyCopyRate(copyLine.masterFd(), copyLine.slavePath(), kRequestSize, options.roundSeconds); },
        [&] { return ptyLoad(ackLine, frame, kRequestSize, kAckSize, kInFlight, options.roundSeconds).rate; },
        [&] {
            LoadResult result = ptyLoad(line, frame, kRequestSize, kAckSize, kInFlight, options.roundSeconds);
            sentToDevice += result.sent;
            acked += result.replies;
            stalls += result.stalls;
            return result.rate;
        }};
    for (std::size_t i = 0; i < kStepCount; ++i) {
        contenders.push_back([&, i] {
            return ptyLoad(stepLines[i], frame, kRequestSize, kAckSize, kInFlight, options.roundSeconds).rate;
        });
    }
    const std::vector<std::vector<double>> runs = alternateMany(options.rounds, contenders);
    const std::vector<double>& copyRuns = runs[0];
    const std::vector<double>& ackRuns = runs[1];
    const std::vector<double>& libraryRuns = runs[2];
    bool allDelivered = device.waitDelivered(sentToDevice, 5000);
    device.kiv().closeSerial();
    const std::string outcome = "; delivered " + std::to_string(device.delivered()) + " of " +
                                std::to_string(sentToDevice) + " written, " + std::to_string(stalls) +
                                " stalls of 50 ms; log " + std::to_string(dir.logBytes() / 1024) + " KiB";

    Row againstReader = serialRow(libraryRuns, ackRuns, "raw acknowledging pty reader");
    againstReader.limit = 0.5;
    againstReader.note += outcome;
    Row againstCopy = serialRow(libraryRuns, copyRuns, "raw pty copy");
    againstCopy.limit = 0.1;
    againstCopy.note += outcome + shareNote("under the same load the plain acknowledging reader", ackRuns,
                                            copyRuns, "copy");
    for (Row* row : {&againstReader, &againstCopy}) {
        if (!allDelivered || stalls > 0) row->failure = "frames lost";
        report.add(*row);
    }
    for (std::size_t i = 0; i < kStepCount; ++i) {
        Row row = serialRow(libraryRuns, runs[3 + i], kWorkSteps[i].name);
        row.goal = Goal::None;
        row.note += "; log lines of " + std::to_string(lineBytes) + " bytes, copied" +
                    shareNote("that raw reader", runs[3 + i], ackRuns, "plain acknowledging reader");
        report.add(row);
    }
}

}  // namespace bench
