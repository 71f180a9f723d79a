// P2, the log's part: the frame lines of the P2 load (a "from" and a "  to"
// line per frame, at the P2 rate) written by a log that is flushed on every
// 100 ms pass, as the engine's pass flushes it, against the same log written
// out only when its buffer fills. The cost is the process's CPU time per
// line, the writing paced in 1 ms steps as frames arrive.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "figures/figures.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/raw_udp.h"
#include "harness/work_dir.h"
#include "mutual/log.h"
#include "protocol/kiv_frame.h"

namespace bench {

namespace {

constexpr int kLinesPerStep = 70;  // 70,000 lines/s: two lines a frame at about 35k frames/s (P2)
constexpr auto kStep = std::chrono::milliseconds(1);
constexpr int kStepsPerPass = 100;  // the engine's 100 ms pass

struct FrameLines {
    char from[mutual::kiv::kLogLineCapacity];
    char to[mutual::kiv::kLogLineCapacity];
};

FrameLines frameLines() {
    std::uint8_t request[kRequestSize];
    buildKivFrame(request, kRequestSize, 0x07);
    FrameLines lines;
    mutual::kiv::formatLogLine(lines.from, true, loopbackIp(), toNetworkOrder16(6000), request, kRequestSize);
    std::uint8_t ack[kAckSize];
    mutual::kiv::buildAck(request, ack);
    mutual::kiv::formatLogLine(lines.to, false, loopbackIp(), toNetworkOrder16(6000), ack, kAckSize);
    return lines;
}

// Writes for the given time at the P2 line rate; answers CPU nanoseconds a line.
double writePaced(CLog& log, const FrameLines& lines, double seconds, bool flushOnPass) {
    const int steps = std::max(1, static_cast<int>(seconds * 1000));
    std::clock_t cpuStart = std::clock();
    auto due = std::chrono::steady_clock::now();
    for (int step = 1; step <= steps; ++step) {
        for (int i = 0; i < kLinesPerStep; i += 2) {
            log.writeLog(lines.from);
            log.writeLog(lines.to);
        }
        if (flushOnPass && (step % kStepsPerPass == 0 || step == steps)) log.flush();
        due += kStep;
        std::this_thread::sleep_until(due);
    }
    double cpuNs = static_cast<double>(std::clock() - cpuStart) * 1e9 / CLOCKS_PER_SEC;
    return cpuNs / (static_cast<double>(steps) * kLinesPerStep);
}

}  // namespace

void figureLogFlush(const Options& options, Report& report) {
    WorkDir dir("log-flush", true);
    const FrameLines lines = frameLines();
    CLog flushed("kivLog", "flushed");
    CLog buffered("kivLog", "buffered");
    flushed.open();
    buffered.open();
    writePaced(flushed, lines, 0.05, true);
    writePaced(buffered, lines, 0.05, false);

    Alternation runs = alternate(
        options.rounds, [&] { return writePaced(buffered, lines, options.roundSeconds, false); },
        [&] { return writePaced(flushed, lines, options.roundSeconds, true); });
    const std::uint64_t lost = flushed.linesLost() + buffered.linesLost();
    flushed.close();
    buffered.close();

    Row row;
    row.id = "P2";
    row.measure = "log of the P2 load, flushed every 100 ms pass vs not";
    row.unit = "ns CPU/line";
    row.library = median(runs.library);
    row.baseline = median(runs.baseline);
    row.goal = Goal::RatioAtMost;
    row.limit = 1.05;
    row.baselineName = "the same log, not flushed";
    row.note = spreadNote(runs) + "; " + std::to_string(kLinesPerStep * 1000) + " lines/s of " +
               std::to_string(std::strlen(lines.from)) + " and " + std::to_string(std::strlen(lines.to)) +
               " bytes; log " + std::to_string(dir.logBytes() / 1024) + " KiB";
    if (lost != 0) row.failure = std::to_string(lost) + " lines lost";
    report.add(row);
}

}  // namespace bench
