#include "platform/posix/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace mutual::platform::posix {

#if defined(__APPLE__)

// No pipe2 or SOCK_CLOEXEC here: the flags follow at once.
namespace {

bool setFlags(int fd) {
    int status = fcntl(fd, F_GETFL);
    return status >= 0 && fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

bool makeWakePipe(int ends[2]) {
    if (pipe(ends) != 0) return false;
    if (setFlags(ends[0]) && setFlags(ends[1])) return true;
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
}

int makeSocket(int domain, int type, int protocol) {
    int fd = ::socket(domain, type, protocol);
    if (fd >= 0 && !setFlags(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

#else

bool makeWakePipe(int ends[2]) { return pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0; }

int makeSocket(int domain, int type, int protocol) {
    return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

#endif

#if defined(__linux__)

bool makeWakeUp(WakeUp* wake) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake->readEnd = wake->writeEnd = fd;
    return fd >= 0;
}

void signalWakeUp(const WakeUp& wake) {
    const std::uint64_t one = 1;
    // A counter at its limit already wakes the sleeper: a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(wake.writeEnd, &one, sizeof one);
}

void drainWakeUp(const WakeUp& wake) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake.readEnd, &count, sizeof count);
}

void closeWakeUp(WakeUp* wake) {
    if (wake->readEnd >= 0) ::close(wake->readEnd);
    wake->readEnd = wake->writeEnd = -1;
}

#else

bool makeWakeUp(WakeUp* wake) {
    int ends[2];
    if (!makeWakePipe(ends)) return false;
    wake->readEnd = ends[0];
    wake->writeEnd = ends[1];
    return true;
}

void signalWakeUp(const WakeUp& wake) {
    const char byte = 1;
    // A full pipe already wakes the sleeper: a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(wake.writeEnd, &byte, 1);
}

void drainWakeUp(const WakeUp& wake) {
    // Bytes a read leaves behind only make one more wake-up that finds nothing.
    char bytes[64];
    [[maybe_unused]] const ssize_t got = ::read(wake.readEnd, bytes, sizeof bytes);
}

void closeWakeUp(WakeUp* wake) {
    if (wake->readEnd >= 0) {
        ::close(wake->readEnd);
        ::close(wake->writeEnd);
    }
    wake->readEnd = wake->writeEnd = -1;
}

#endif

}  // namespace mutual::platform::posix
