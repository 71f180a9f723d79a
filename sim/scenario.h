// One seeded run: a host engine and 1 to 3 device engines (Kiv) on the
// simulated network, each with an application thread that sends requests,
// answers some of what it receives and gives back every packet; faults on
// or off by the seed. Traffic for the virtual duration, then quiet until
// every request has ended, then the checks.
#pragma once

#include <cstdint>
#include <string>

namespace mutual::simulation {

struct RunResult {
    bool ok = true;
    std::string invariant;
    std::uint64_t step = 0;
    std::uint64_t digest = 0;
    double virtualSeconds = 0;
    std::uint64_t steps = 0;
    std::uint64_t requests = 0;    // queued by the applications
    std::uint64_t framesSent = 0;  // by all engines
    std::uint64_t acks = 0;
    std::uint64_t forgedSerialFrames = 0;
};

// bursts: the far end of the serial line writes up to three events at once,
// and they reach the host together (a separate set of runs: the seeds'
// traces without it stay as they are).
RunResult runSeed(std::uint64_t seed, int trafficSeconds, bool bursts = false);

}  // namespace mutual::simulation
