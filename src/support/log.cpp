#include "mutual/log.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/system.h"

namespace {

// Code-page-936 bytes of the log's own texts.
constexpr const char kHeaderStart[] = "-----\xC8\xD5\xD6\xBE\xBF\xAA\xCA\xBC ";  // "-----日志开始 "
constexpr const char kHeaderEnd[] = " -----";
constexpr const char kClosingText[] = "\xB9\xD8\xB1\xD5\xC8\xD5\xD6\xBE";  // "关闭日志"
constexpr const char kFullWidthColon[] = "\xA3\xBA";                       // "："
constexpr int kHeaderBlankLines = 5;
// The buffer is handed to the file once it holds this much, so that a burst
// of lines costs one write per 64 KiB and not one per line.
constexpr std::size_t kSpillBytes = 64 * 1024;
constexpr std::size_t kLongestUsualLine = 1024;

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

bool sameDate(const mutual::LocalTime& a, const mutual::LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// "%Y-%m-%d"
std::string formatDate(const mutual::LocalTime& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", time.year, time.month, time.day);
    return text;
}

// "%Y-%m-%d %H:%M:%S", into a buffer of the caller: every line has one.
struct DateTimeText {
    explicit DateTimeText(const mutual::LocalTime& time) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                      time.minute, time.second);
    }
    char text[64];
};

bool sameTime(const mutual::LocalTime& a, const mutual::LocalTime& b) {
    return sameDate(a, b) && a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// Dotted decimal of an address held in network byte order: the first octet
// is the lowest-addressed byte.
std::string formatAddress(int ip, unsigned short port) {
    unsigned char octets[4];
    std::memcpy(octets, &ip, sizeof octets);
    unsigned char portBytes[2];
    std::memcpy(portBytes, &port, sizeof portBytes);
    unsigned hostPort = (unsigned{portBytes[0]} << 8) | portBytes[1];
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", octets[0], octets[1], octets[2], octets[3], hostPort);
    return text;
}

}  // namespace

CLog::CLog(const char* path, const char* prefix)
    : enabled(true), file(nullptr), path(orEmpty(path)), prefix(orEmpty(prefix)), clock(nullptr) {}

CLog::~CLog() { close(); }

void CLog::setPath(const char* path) { this->path = orEmpty(path); }

void CLog::setClock(mutual::ClockFunction clock) { this->clock = clock; }

void CLog::setMaxFileBytes(std::uint64_t bytes) { maxFileBytes = bytes; }

std::uint64_t CLog::linesLost() const { return lost.load(std::memory_order_relaxed); }

std::uint64_t CLog::linesOverLimit() const { return overLimit.load(std::memory_order_relaxed); }

mutual::LocalTime CLog::now() const { return clock != nullptr ? clock() : mutual::platform::localNow(); }

bool CLog::isOpen() const { return file != nullptr; }

bool CLog::readyForLine() {
    if (!takesLines()) return false;
    if (file != nullptr) return true;
    countLost(1);
    return false;
}

const char* CLog::lineTime(mutual::LocalTime* time) {
    if (clock == nullptr) {
        // Read before the time: a second that turns in between only makes
        // the next line work the text out again.
        const std::int64_t second = mutual::platform::wallClockSecond();
        if (second != cachedSecond) {
            const mutual::LocalTime fresh = mutual::platform::localNow();
            if (!sameTime(fresh, cachedTime) || cachedText[0] == '\0') {
                std::memcpy(cachedText, DateTimeText(fresh).text, sizeof cachedText);
            }
            cachedTime = fresh;
            cachedSecond = second;
        }
    } else {
        const mutual::LocalTime fresh = clock();
        if (!sameTime(fresh, cachedTime) || cachedText[0] == '\0') {
            std::memcpy(cachedText, DateTimeText(fresh).text, sizeof cachedText);
            cachedTime = fresh;
        }
        cachedSecond = -1;
    }
    *time = cachedTime;
    return cachedText;
}

bool CLog::open() {
    meantOpen = true;
    return openToday();
}

void CLog::retryOpen() {
    if (meantOpen && file == nullptr) openToday();
}

void CLog::flush() {
    retryOpen();
    writeOut();
}

void CLog::writeLog(const char* text) {
    if (meantOpen && enabled) writeToFile(orEmpty(text));
}

void CLog::writeLog(const char* label, unsigned char* const bytes, int count) {
    if (!meantOpen || !enabled) return;
    std::string line = orEmpty(label);
    line += kFullWidthColon;
    line += bytesToString(bytes, count);
    writeToFile(line.c_str());
}

void CLog::writeLog(const char* label, int ip, unsigned short port, unsigned char* const bytes, int count) {
    if (!meantOpen || !enabled) return;
    std::string line = orEmpty(label);
    line += '(';
    line += formatAddress(ip, port);
    line += ')';
    line += kFullWidthColon;
    line += bytesToString(bytes, count);
    writeToFile(line.c_str());
}

void CLog::close() {
    if (!meantOpen) return;  // a file is open only while the log is meant to be
    writeLog(kClosingText);
    meantOpen = false;
    closeFile();
}

std::string CLog::bytesToString(unsigned char* const bytes, int count) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes == nullptr || count <= 0) return text;
    text.reserve(static_cast<std::size_t>(count) * 3);
    for (int i = 0; i < count; ++i) {
        text += ' ';
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

bool CLog::openToday() {
    mutual::LocalTime time = now();
    fileDate = time;
    if (!openFile(formatDate(time).c_str())) return false;
    std::size_t from = pending.size();
    for (int i = 0; i < kHeaderBlankLines; ++i) pending += mutual::platform::logLineEnd();
    pending += kHeaderStart;
    pending += DateTimeText(time).text;
    pending += kHeaderEnd;
    pending += mutual::platform::logLineEnd();
    if (!fitsInFile(from)) pending.resize(from);  // a full file gets no header
    return true;
}

bool CLog::openFile(const char* date) {
    closeFile();
    std::string name = prefix + date + ".log";
    file = mutual::platform::openLogFile(path.c_str(), name.c_str());
    if (file == nullptr) return false;
    // The lines are buffered here, so the stream passes each write straight
    // on and a failed write leaves nothing behind in it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    fileBytes = mutual::platform::logFileSize(file);
    if (pending.capacity() < kSpillBytes) pending.reserve(kSpillBytes + kLongestUsualLine);
    return true;
}

void CLog::closeFile() {
    if (file == nullptr) return;
    writeOut();
    std::fclose(file);
    file = nullptr;
}

void CLog::writeToFile(const char* text) {
    if (file == nullptr) {  // meant to be open, but the file could not be opened
        countLost(1);
        return;
    }
    mutual::LocalTime time;
    const char* timeText = lineTime(&time);
    // The whole date decides: a month later on the same day number is
    // another day, and another file, which gets no header.
    if (!sameDate(time, fileDate)) {
        if (!openFile(formatDate(time).c_str())) {
            countLost(1);
            return;
        }
        fileDate = time;
    }
    // Appended to a buffer that was reserved at the opening: a line
    // allocates nothing and makes no system call.
    std::size_t from = pending.size();
    pending += timeText;
    pending += ' ';
    pending += text;
    pending += mutual::platform::logLineEnd();
    if (!fitsInFile(from)) {
        pending.resize(from);
        overLimit.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ++pendingLines;
    try {
        pendingEnds.push_back(pending.size());
    } catch (const std::bad_alloc&) {
        writeOut();  // no room to note where it ends: write it at once
        return;
    }
    if (pending.size() >= kSpillBytes) writeOut();
}

// Whether the bytes of pending from `from` on still fit under the largest
// file size; counts them into the file's size when they do.
bool CLog::fitsInFile(std::size_t from) {
    std::uint64_t bytes = mutual::platform::logBytesOnFile(pending.data() + from, pending.size() - from);
    if (maxFileBytes != 0 && fileBytes + bytes > maxFileBytes) return false;
    fileBytes += bytes;
    return true;
}

void CLog::writeOut() {
    if (pending.empty() || file == nullptr) return;
    const std::size_t written = std::fwrite(pending.data(), 1, pending.size(), file);
    if (written != pending.size()) {
        // Disk full, file-size limit, I/O error: the lines that ended within
        // what the file took are on it, the rest is gone.
        std::uint64_t whole = 0;
        while (whole < pendingEnds.size() && pendingEnds[whole] <= written) ++whole;
        if (pendingEnds.size() < pendingLines) whole = 0;  // ends not noted: none known to be whole
        countLost(pendingLines - whole);
        std::clearerr(file);
        fileBytes = mutual::platform::logFileSize(file);
    }
    pending.clear();
    pendingEnds.clear();
    pendingLines = 0;
}

void CLog::countLost(std::uint64_t lines) {
    if (lines != 0) lost.fetch_add(lines, std::memory_order_relaxed);
}
