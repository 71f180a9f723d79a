// Faults of the file system, all POSIX only (posix/file_faults.cpp; on
// Windows they answer that nothing was done): a file on which every write
// fails as on a full disk, a child process whose files may not grow past a
// size, and a call made while the process may open no new descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mutual::test {

// Makes `link` a symbolic link to /dev/full, on which every write fails with
// ENOSPC. False where there is no such device (Windows) or no link was made.
bool linkToFullDevice(const std::string& link);

// How a child process ended and what it sent back.
struct ChildOutcome {
    bool ran = false;     // the child was started (never on Windows)
    bool exited = false;  // it ended by exit, not by a signal
    int exitCode = -1;
    int signal = 0;      // the signal that ended it, if one did
    std::string report;  // body's answer
};

// Runs body in a forked child whose files may not grow past limitBytes
// (RLIMIT_FSIZE) and which ignores SIGXFSZ, so that a write past the limit
// fails with EFBIG instead of killing it. The child sends body's answer back
// and exits with 0. The working directory is the parent's.
ChildOutcome runWithFileSizeLimit(std::uint64_t limitBytes, const std::function<std::string()>& body);

// Runs body while this process may open no descriptor beyond those it holds
// (RLIMIT_NOFILE at the lowest free number), then lifts the limit again.
// False, with body not run, where there is no such limit or it could not be
// set.
bool withoutFreeDescriptors(const std::function<void()>& body);

}  // namespace mutual::test
