// Locks, local time and log files of the simulated world: the lock is a
// simulated one, the clock reads virtual time from a fixed start, and log
// files live in memory, where the simulator reads them back.
#define _GNU_SOURCE 1
#include "platform/system.h"

#include <stdio.h>

#include <map>
#include <string>

#include "platform/sim/world.h"
#include "platform/thread.h"

namespace mutual::platform {

using sim::World;

void* lockCreate() { return new RecursiveMutex; }
void lockDestroy(void* lock) { delete static_cast<RecursiveMutex*>(lock); }
void lockAcquire(void* lock) { static_cast<RecursiveMutex*>(lock)->lock(); }
void lockRelease(void* lock) { static_cast<RecursiveMutex*>(lock)->unlock(); }

namespace {

// The world's clock starts at this local time: a minute before midnight, so
// that longer runs change the log's file on the way.
constexpr long long kStartDay = 19782;  // 2024-02-29, days since 1970-01-01
constexpr long long kStartSecond = 23 * 3600 + 59 * 60;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long days, int* year, int* month, int* day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

// The path of each open log file (an entry of a closed one is stale and
// replaced when its address comes back).
std::map<FILE*, std::string>& openFiles() {
    static auto* files = new std::map<FILE*, std::string>;
    return *files;
}

ssize_t writeToMemory(void* cookie, const char* data, size_t length) {
    static_cast<std::string*>(cookie)->append(data, length);
    return static_cast<ssize_t>(length);
}

int closeMemory(void*) { return 0; }

}  // namespace

LocalTime localNow() {
    const long long seconds = kStartSecond + World::instance().now() / sim::kSecond;
    LocalTime time{};
    civilFromDays(kStartDay + seconds / 86400, &time.year, &time.month, &time.day);
    time.hour = static_cast<int>(seconds % 86400 / 3600);
    time.minute = static_cast<int>(seconds % 3600 / 60);
    time.second = static_cast<int>(seconds % 60);
    return time;
}

std::int64_t wallClockSecond() { return kStartSecond + World::instance().now() / sim::kSecond; }

std::FILE* openLogFile(const char* folder, const char* name) {
    std::string path = "./";
    path += folder != nullptr ? folder : "";
    path += '/';
    path += name != nullptr ? name : "";
    std::string& contents = World::instance().files()[path];
    cookie_io_functions_t functions{};
    functions.write = writeToMemory;
    functions.close = closeMemory;
    std::FILE* file = fopencookie(&contents, "a", functions);
    if (file != nullptr) openFiles()[file] = path;
    return file;
}

const char* logLineEnd() { return "\r\n"; }

std::uint64_t logFileSize(std::FILE* file) {
    auto found = openFiles().find(file);
    if (found == openFiles().end()) return 0;
    return World::instance().files()[found->second].size();
}

std::size_t logBytesOnFile(const char*, std::size_t length) { return length; }

}  // namespace mutual::platform
