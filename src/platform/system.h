// Small services of the operating system: the recursive lock, local time and
// log files.
#pragma once

#include <cstdio>

#include "mutual/log.h"

namespace mutual::platform {

void* lockCreate();
void lockDestroy(void* lock);
void lockAcquire(void* lock);
void lockRelease(void* lock);

LocalTime localNow();

// Opens folder/name (relative to the working directory) for appending,
// without creating the folder, never inherited by a child process; null on
// failure.
std::FILE* openLogFile(const char* folder, const char* name);
// The line end written at the end of each log line ("\r\n" on the file).
const char* logLineEnd();

}  // namespace mutual::platform
