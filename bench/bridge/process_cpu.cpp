/*
 * Turns the kernel's running CPU totals into shares of one core. sampleCpu walks /proc and keeps
 * this process and its direct children, each with its threads; cpuShares subtracts an earlier
 * sample from a later one. Processes and threads may end while /proc is being read, so a stat file
 * that cannot be read is skipped.
 */
#include "bridge/process_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

struct Stat {
    std::string name;
    int parent = 0;
    double seconds = 0;
};

// /proc/.../stat: "pid (name) state ppid ... utime stime ..." (fields 14, 15).
bool readStat(const std::string& path, Stat* stat) {
    std::ifstream file(path);
    std::string text;
    if (!std::getline(file, text)) return false;
    const std::size_t open = text.find('(');
    // The last parenthesis, as a name may itself hold spaces or parentheses: "12 (a) b) S 1" gives
    // the name "a) b".
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    stat->name = text.substr(open + 1, close - open - 1);
    // Skips the parenthesis and the space after it, so the first field read is the state, number
    // 3.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double user = 0;
    double system = 0;
    for (int number = 3; number <= 15 && rest >> field; ++number) {
        if (number == 4) stat->parent = std::stoi(field);
        if (number == 14) user = std::stod(field);
        if (number == 15) system = std::stod(field);
    }
    // The fields count clock ticks: at 100 per second, 250 user and 50 system ticks make 3 s.
    stat->seconds = (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

std::vector<int> numericEntries(const std::string& folder) {
    std::vector<int> numbers;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return numbers;
    while (dirent* entry = readdir(dir)) {
        // atoi gives 0 for names such as "self" or "..", which drops them.
        const int number = std::atoi(entry->d_name);
        if (number > 0) numbers.push_back(number);
    }
    closedir(dir);
    return numbers;
}

ProcessCpu processCpu(int pid, const Stat& stat) {
    ProcessCpu cpu{stat.name, stat.seconds, {}};
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (int thread : numericEntries(tasks)) {
        Stat threadStat;
        if (readStat(tasks + std::to_string(thread) + "/stat", &threadStat)) {
            // The id keeps threads of the same name apart.
            cpu.threads[std::to_string(thread) + " " + threadStat.name] = threadStat.seconds;
        }
    }
    return cpu;
}

}  // namespace

std::map<int, ProcessCpu> sampleCpu() {
    std::map<int, ProcessCpu> sample;
    const int self = getpid();
    for (int pid : numericEntries("/proc")) {
        Stat stat;
        if (!readStat("/proc/" + std::to_string(pid) + "/stat", &stat)) continue;
        if (pid == self) stat.name = "bench";
        if (pid == self || stat.parent == self) sample[pid] = processCpu(pid, stat);
    }
    return sample;
}

std::vector<std::string> cpuShares(const std::map<int, ProcessCpu>& before, const std::map<int, ProcessCpu>& after,
                                   double wallSeconds) {
    std::vector<std::string> shares;
    for (const auto& [pid, now] : after) {
        const auto earlier = before.find(pid);
        // A process absent from the first sample has no starting value and is left out.
        if (earlier == before.end()) continue;
        double busiest = 0;
        std::string busiestName;
        for (const auto& [thread, seconds] : now.threads) {
            const auto then = earlier->second.threads.find(thread);
            // A thread started since the first sample counts from 0, as all its time was spent in
            // between.
            const double used = seconds - (then == earlier->second.threads.end() ? 0 : then->second);
            if (used > busiest) {
                busiest = used;
                busiestName = thread.substr(thread.find(' ') + 1);
            }
        }
        char text[160];
        // A process can pass 100%: two threads using 2.4 s each in a 3 s round show 160%, with the
        // busiest at 80%.
        std::snprintf(text, sizeof text, "%s %.0f%% (busiest thread %s %.0f%%)", now.name.c_str(),
                      100 * (now.seconds - earlier->second.seconds) / wallSeconds, busiestName.c_str(),
                      100 * busiest / wallSeconds);
        shares.push_back(text);
    }
    return shares;
}

}  // namespace bench
