// The processor the benchmarks ran on, for the machine line of a report.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// The model name /proc/cpuinfo gives, or "unknown CPU".
inline std::string cpuModel() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown CPU";
}

}  // namespace bench
