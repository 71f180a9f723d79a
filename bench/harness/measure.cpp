/*
 * Turns timed work into figures. ratePerSecond times one round, alternate collects the results of
 * both sides' rounds, and spreadNote condenses them through spread, which rests on the median and
 * so on quantile. residentMiB stands apart and reads the memory use from the kernel.
 */
#include "harness/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

double quantile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Ranks count from 1: five values at p = 0.5 give ceil(2.5) = 3, the middle one, and four give
    // 2, the lower of the two middle ones. The clamp lifts rank 0, which p = 0 yields, to 1.
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

double spread(const std::vector<double>& values) {
    if (values.size() < 2) return 0;
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    double middle = median(values);
    return middle != 0 ? (*high - *low) / middle : 0;
}

Alternation alternate(int rounds, const std::function<double()>& baseline, const std::function<double()>& library) {
    Alternation runs;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            runs.baseline.push_back(baseline());
            runs.library.push_back(library());
        } else {
            runs.library.push_back(library());
            runs.baseline.push_back(baseline());
        }
    }
    return runs;
}

double ratePerSecond(double seconds, const std::function<std::int64_t()>& step) {
    std::int64_t start = nowNs();
    std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    std::int64_t units = 0;
    std::int64_t now = start;
    while (now < end) {
        units += step();
        now = nowNs();
    }
    // Divides by the time that really passed, since the last step may run beyond the end.
    return static_cast<double>(units) * 1e9 / static_cast<double>(now - start);
}

std::string spreadNote(const Alternation& runs) {
    char text[96];
    std::snprintf(text, sizeof text, "%zu rounds each, medians; spread library %.0f%%, baseline %.0f%%",
                  runs.library.size(), 100 * spread(runs.library), 100 * spread(runs.baseline));
    return text;
}

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // stod skips the blanks before the number and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // the figure is in kB
    }
    return NAN;
}

}  // namespace bench
