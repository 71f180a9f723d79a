// Small services of the operating system: the recursive lock, local time and
// log files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mutual/local_time.h"

namespace mutual::platform {

void* lockCreate();
void lockDestroy(void* lock);
void lockAcquire(void* lock);
void lockRelease(void* lock);

LocalTime localNow();
// The same, with the milliseconds into its second (0 to 999), read at the
// same instant: for time stamps finer than the log's.
LocalTime localNowWithMilliseconds(int* milliseconds);
// Seconds of the system clock since its epoch: cheap, and the same value as
// long as localNow() answers the same second.
std::int64_t wallClockSecond();

// Opens folder/name (relative to the working directory) for appending,
// without creating the folder, never inherited by a child process; null on
// failure.
std::FILE* openLogFile(const char* folder, const char* name);
// The line end written at the end of each log line ("\r\n" on the file).
const char* logLineEnd();
// The size in bytes of an open log file; 0 when it cannot be told.
std::uint64_t logFileSize(std::FILE* file);
// The bytes that length bytes of text take on a log file: more than length
// where the stream writes each "\n" as CR LF.
std::size_t logBytesOnFile(const char* text, std::size_t length);

}  // namespace mutual::platform
