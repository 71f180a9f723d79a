#include "mutual/log.h"

#include <cstring>

#include "platform/system.h"

namespace {

// Code-page-936 bytes of the log's own texts.
constexpr const char kHeaderStart[] = "-----\xC8\xD5\xD6\xBE\xBF\xAA\xCA\xBC ";  // "-----日志开始 "
constexpr const char kHeaderEnd[] = " -----";
constexpr const char kClosingText[] = "\xB9\xD8\xB1\xD5\xC8\xD5\xD6\xBE";  // "关闭日志"
constexpr const char kFullWidthColon[] = "\xA3\xBA";                       // "："
constexpr int kHeaderBlankLines = 5;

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

mutual::LocalTime CLog::now() const { return clock != nullptr ? clock() : mutual::platform::localNow(); }

bool CLog::isOpen() const { return file != nullptr; }

bool CLog::open() {
    mutual::LocalTime time = now();
    fileDate = time;
    if (!openFile(formatDate(time).c_str())) return false;
    std::string header;
    for (int i = 0; i < kHeaderBlankLines; ++i) header += mutual::platform::logLineEnd();
    header += kHeaderStart;
    header += DateTimeText(time).text;
    header += kHeaderEnd;
    header += mutual::platform::logLineEnd();
    std::fwrite(header.data(), 1, header.size(), file);
    return true;
}

void CLog::writeLog(const char* text) {
    if (isOpen() && enabled) writeToFile(orEmpty(text));
}

void CLog::writeLog(const char* label, unsigned char* const bytes, int count) {
    if (!isOpen() || !enabled) return;
    std::string line = orEmpty(label);
    line += kFullWidthColon;
    line += bytesToString(bytes, count);
    writeToFile(line.c_str());
}

void CLog::writeLog(const char* label, int ip, unsigned short port, unsigned char* const bytes, int count) {
    if (!isOpen() || !enabled) return;
    std::string line = orEmpty(label);
    line += '(';
    line += formatAddress(ip, port);
    line += ')';
    line += kFullWidthColon;
    line += bytesToString(bytes, count);
    writeToFile(line.c_str());
}

void CLog::close() {
    if (!isOpen()) return;
    writeLog(kClosingText);
    if (isOpen()) {
        std::fclose(file);
        file = nullptr;
    }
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

bool CLog::openFile(const char* date) {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    std::string name = prefix + date + ".log";
    file = mutual::platform::openLogFile(path.c_str(), name.c_str());
    return file != nullptr;
}

void CLog::writeToFile(const char* text) {
    mutual::LocalTime time = now();
    // The whole date decides: a month later on the same day number is
    // another day, and another file.
    if (!sameDate(time, fileDate)) {
        if (!openFile(formatDate(time).c_str())) return;  // the line is dropped, the log stays closed
        fileDate = time;
    }
    // Piece by piece into the stream's buffer: a line allocates nothing.
    std::fputs(DateTimeText(time).text, file);
    std::fputc(' ', file);
    std::fputs(text, file);
    std::fputs(mutual::platform::logLineEnd(), file);
}
