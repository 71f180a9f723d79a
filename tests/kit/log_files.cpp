/*
 * Gives log suites a settable clock and the texts to expect; each FakeClockLog resets that one
 * shared time.
 */
#include "kit/log_files.h"

#include "kit/gbk.h"

namespace mutual::test {

LocalTime fakeLogTime;

LocalTime fakeLogClock() { return fakeLogTime; }

std::string logHeader(const std::string& stamp) { return "\r\n\r\n\r\n\r\n\r\n-----日志开始 " + stamp + " -----\r\n"; }

std::string logFileText(const std::filesystem::path& file) { return gbkToUtf8(readFile(file)); }

FakeClockLog::FakeClockLog() {
    // Members are built first, so logs is made in the temporary folder.
    std::filesystem::create_directory("logs");
    fakeLogTime = {2024, 3, 3, 10, 20, 30};
    log.setClock(fakeLogClock);
}

}  // namespace mutual::test
