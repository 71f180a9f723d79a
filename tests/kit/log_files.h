// CLog on real files, for the suites of the log: a clock the test sets, a
// log in a fresh temporary working directory, and the texts CLog writes.
#pragma once

#include <filesystem>
#include <string>

#include "kit/temp_dir.h"
#include "mutual/log.h"

namespace mutual::test {

// The time fakeLogClock answers; the test sets it.
extern LocalTime fakeLogTime;
LocalTime fakeLogClock();

// The opening header of a log file, decoded: five blank lines, then
// "-----日志开始 <stamp> -----".
std::string logHeader(const std::string& stamp);
// A log file's bytes decoded from code page 936 to UTF-8.
std::string logFileText(const std::filesystem::path& file);

// A CLog that writes logs/m<date>.log in a fresh temporary working directory,
// on the fake clock, which starts at 2024-03-03 10:20:30.
class FakeClockLog {
protected:
    FakeClockLog();

    TempDir folder;
    CLog log{"logs", "m"};
};

}  // namespace mutual::test
