// CPU time of this process and of its children (the bridge, the broker),
// from /proc, per process and per thread: what each spends during a round.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

struct ProcessCpu {
    std::string name;
    double seconds = 0;                      // user + system, all threads
    std::map<std::string, double> threads;  // by thread id and name: "1234 mosquitto"
};

// This process (as "bench") and every direct child, by pid.
std::map<int, ProcessCpu> sampleCpu();

// What each process used between two samples, as a share of one core over
// wallSeconds, with its busiest thread: "mutual 97% (busiest thread 61%)".
std::vector<std::string> cpuShares(const std::map<int, ProcessCpu>& before, const std::map<int, ProcessCpu>& after,
                                   double wallSeconds);

}  // namespace bench
