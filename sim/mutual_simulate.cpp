// mutual_simulate --seed S [--seeds N] [--virtual-seconds T] [--step-limit L] [--bursts]
// Runs seeds S .. S+N-1 of the simulated scenario, each for T virtual
// seconds of traffic, and prints one line per seed (a seed past L steps,
// 50 million unless set, fails with "step limit" and ends the run):
//   seed S: ok, trace DIGEST
//   seed S: FAILED <invariant> at step K, trace DIGEST
// The same seed gives the same line. Exit status 1 when a seed failed.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sim/world.h"
#include "scenario.h"

namespace {

std::uint64_t currentSeed = 0;

int usage() {
    std::fprintf(stderr, "usage: mutual_simulate --seed S [--seeds N] [--virtual-seconds T] [--step-limit L] [--bursts]\n");
    return 2;
}

bool parseNumber(const char* text, std::uint64_t* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    *out = std::strtoull(text, &end, 10);
    return *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t first = 1, count = 1, seconds = 20, stepLimit = 50'000'000;
    bool bursts = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--bursts") {
            bursts = true;
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::uint64_t* target = option == "--seed" ? &first
                                : option == "--seeds" ? &count
                                : option == "--virtual-seconds" ? &seconds
                                : option == "--step-limit"      ? &stepLimit
                                                                : nullptr;
        if (target == nullptr || !parseNumber(value, target)) return usage();
        ++i;
    }
    auto& world = mutual::platform::sim::World::instance();
    world.setStepLimit(stepLimit);
    // A run that can never go on again ends the program here: its threads
    // are stuck for good.
    world.setFatalHandler([&world](const char* what) {
        std::printf("seed %" PRIu64 ": FAILED %s at step %" PRIu64 ", trace %016" PRIx64 "\n", currentSeed, what,
                    world.steps(), world.digest());
        std::fflush(stdout);
        std::_Exit(1);
    });
    const bool verbose = std::getenv("MUTUAL_SIM_VERBOSE") != nullptr;
    int failures = 0;
    double virtualSeconds = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        currentSeed = seed;
        const auto result = mutual::simulation::runSeed(seed, static_cast<int>(seconds), bursts);
        virtualSeconds += result.virtualSeconds;
        if (verbose) {
            std::fprintf(stderr, "seed %" PRIu64 ": %.1f virtual s, %" PRIu64 " steps, %" PRIu64 " requests, %" PRIu64
                         " frames sent, %" PRIu64 " acks, %" PRIu64 " forged serial frames\n", seed,
                         result.virtualSeconds, result.steps, result.requests, result.framesSent, result.acks,
                         result.forgedSerialFrames);
        }
        if (result.ok) {
            std::printf("seed %" PRIu64 ": ok, trace %016" PRIx64 "\n", seed, result.digest);
        } else {
            ++failures;
            std::printf("seed %" PRIu64 ": FAILED %s at step %" PRIu64 ", trace %016" PRIx64 "\n", seed,
                        result.invariant.c_str(), result.step, result.digest);
        }
        std::fflush(stdout);
    }
    std::fprintf(stderr, "%" PRIu64 " seeds, %d failed, %.2f virtual hours\n", count, failures,
                 virtualSeconds / 3600.0);
    return failures == 0 ? 0 : 1;
}
