#include "platform/system.h"

#include <io.h>

#include <algorithm>
#include <string>

#include "platform/win32/module.h"

namespace mutual::platform {

// Critical sections are recursive: the owning thread may enter again.
void* lockCreate() {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
}

void lockDestroy(void* lock) {
    auto* section = static_cast<CRITICAL_SECTION*>(lock);
    DeleteCriticalSection(section);
    delete section;
}

void lockAcquire(void* lock) { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(lock)); }

void lockRelease(void* lock) { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(lock)); }

LocalTime localNow() {
    int unused = 0;
    return localNowWithMilliseconds(&unused);
}

LocalTime localNowWithMilliseconds(int* milliseconds) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    *milliseconds = now.wMilliseconds;
    return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::int64_t wallClockSecond() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000000);  // 100 ns ticks
}

std::FILE* openLogFile(const char* folder, const char* name) {
    // ".\folder\name": plain concatenation, the texts are never a format.
    std::string path = ".\\";
    path += folder != nullptr ? folder : "";
    path += '\\';
    path += name != nullptr ? name : "";
    // Text mode: every "\n" reaches the file as CR LF. "N": a child process
    // never inherits the file.
    return std::fopen(path.c_str(), "a+N");
}

// The text-mode stream turns the "\n" into CR LF.
const char* logLineEnd() { return "\n"; }

std::uint64_t logFileSize(std::FILE* file) {
    __int64 size = _filelengthi64(_fileno(file));
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// Text-mode stream: each "\n" reaches the file as CR LF.
std::size_t logBytesOnFile(const char* text, std::size_t length) {
    return length + static_cast<std::size_t>(std::count(text, text + length, '\n'));
}

}  // namespace mutual::platform
