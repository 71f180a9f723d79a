// Runs the figures, each beside its raw baseline, and prints the table.
//
//   mutual_bench [--smoke] [--rounds N] [--seconds S] [--only P1,P5] [--markdown FILE] [--data DIR]
//
// --smoke runs every figure once with a tiny count, only to prove it works.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "figures/figures.h"
#include "harness/cpu_model.h"
#include "harness/report.h"

namespace {

using bench::Options;
using bench::Report;

// Pairs the id that --only matches with the function to run; an id may stand for several
// functions.
struct Figure {
    const char* id;
    void (*run)(const Options&, Report&);
};

// Figures run in this order. P2 is listed twice, so --only P2 runs both the delivery load and the
// log flush.
constexpr Figure kFigures[] = {
    {"P1", bench::figureRoundTrip},  {"P2", bench::figureDeliveryLoad}, {"P2", bench::figureLogFlush},
    {"P3", bench::figureAllocations}, {"P4", bench::figurePeerCount},   {"P5", bench::figureSerial},
    {"P6", bench::figureCallerCost},  {"P7", bench::figureRetrySchedule}, {"C1", bench::figureInFlightCurve},
    {"C2", bench::figurePeerCurve},
};

// Ends the process with status 2, so parse never goes on past an argument it could not use.
void usage() {
    std::fprintf(stderr, "usage: mutual_bench [--smoke] [--rounds N] [--seconds S] [--only P1,P2] [--markdown FILE] [--data DIR]\n");
    std::exit(2);
}

// Arguments apply from left to right and later ones win: "--smoke --rounds 3" gives 3 rounds of
// 0.05 s, "--rounds 3 --smoke" gives 1.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // False for the last argument, so a trailing "--rounds" falls through to usage() instead
        // of reading past the list.
        bool hasValue = i + 1 < argc;
        if (argument == "--smoke") {
            options.smoke = true;
            options.rounds = 1;
            options.roundSeconds = 0.05;
        } else if (argument == "--rounds" && hasValue) {
            // atoi gives 0 for text that is no number, which the floor turns into 1 round.
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--seconds" && hasValue) {
            options.roundSeconds = std::max(0.01, std::atof(argv[++i]));
        } else if (argument == "--only" && hasValue) {
            std::string list = argv[++i];
            // For "P1,P5" start goes 0, 3, 6: the missing second comma is clipped to the size, 5,
            // so P5 is still taken and 6 ends the loop. Empty pieces are skipped.
            for (std::size_t start = 0; start <= list.size();) {
                std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start) options.only.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (argument == "--markdown" && hasValue) {
            options.markdownPath = argv[++i];
        } else if (argument == "--data" && hasValue) {
            // Absolute: each figure works in a folder of its own.
            options.dataDir = std::filesystem::absolute(argv[++i]).string();
        } else {
            usage();
        }
    }
    return options;
}

void printMachine(const Options& options) {
    utsname system{};
    ::uname(&system);
    std::printf("machine: %s, %u hardware threads, %s %s %s\n", bench::cpuModel().c_str(),
                std::thread::hardware_concurrency(), system.sysname, system.release, system.machine);
    std::printf("run: %s, %d alternating rounds of %.2f s per throughput figure\n",
                options.smoke ? "smoke" : "full", options.rounds, options.roundSeconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    printMachine(options);
    Report report;
    for (const Figure& figure : kFigures) {
        // With no --only every figure runs; otherwise the id must match exactly, case included.
        if (!options.only.empty() && std::find(options.only.begin(), options.only.end(), figure.id) == options.only.end())
            continue;
        std::printf("running %s ...\n", figure.id);
        // Output to a pipe or file is buffered; flushing shows the line before a long figure
        // starts.
        std::fflush(stdout);
        figure.run(options, report);
    }
    // The result only picks the closing line: missed goals still exit with 0.
    bool allMet = report.print();
    if (!options.markdownPath.empty()) report.writeMarkdown(options.markdownPath);
    std::printf("\n%s\n", allMet ? "every goal met" : "some goals missed: see the table");
    return 0;
}
