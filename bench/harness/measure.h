// Time, statistics and the alternation of a figure with its baseline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The p-th quantile (0..1) of the values, nearest rank; NaN when empty.
double quantile(std::vector<double> values, double p);
inline double median(const std::vector<double>& values) { return quantile(values, 0.5); }
// Largest minus smallest, relative to the median.
double spread(const std::vector<double>& values);

struct Alternation {
    std::vector<double> baseline;
    std::vector<double> library;
};

// Runs baseline and library rounds by turns (B L L B B L ...), so that a
// drift of the machine during the run weighs on both alike.
Alternation alternate(int rounds, const std::function<double()>& baseline, const std::function<double()>& library);

// Calls step() until seconds have passed; answers the calls per second.
// step answers how many units it completed (frames, round trips).
double ratePerSecond(double seconds, const std::function<std::int64_t()>& step);

// A text such as "spread 4% / 6%" for a row's note.
std::string spreadNote(const Alternation& runs);

// The resident memory of this process in MiB (VmRSS of /proc/self/status);
// NaN where the system does not tell.
double residentMiB();

}  // namespace bench
