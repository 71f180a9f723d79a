/*
 * Makes a raw pseudo-terminal pair and moves bytes through either end, with poll() bounding each
 * single wait.
 */
#include "harness/pty.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

PtyPair::PtyPair() {
    char name[256] = {};
    termios raw{};
    // Raw mode keeps the terminal layer from echoing, translating or interpreting bytes, so binary
    // data passes unchanged.
    cfmakeraw(&raw);
    if (::openpty(&masterFd, &slaveFd, name, &raw, nullptr) != 0) {
        std::fprintf(stderr, "bench: cannot make a pty pair: %s\n", std::strerror(errno));
        std::exit(2);
    }
    path = name;
}

PtyPair::~PtyPair() {
    ::close(slaveFd);
    ::close(masterFd);
}

void PtyPair::writeAll(int fd, const std::uint8_t* data, int length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<int>(written);
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        } else {
            // Nothing was taken or the call was interrupted: wait up to 100 ms for room, then try
            // again.
            pollfd waiter{fd, POLLOUT, 0};
            ::poll(&waiter, 1, 100);
        }
    }
}

int PtyPair::readSome(int fd, std::uint8_t* buffer, int capacity, int timeoutMs) {
    pollfd waiter{fd, POLLIN, 0};
    if (::poll(&waiter, 1, timeoutMs) <= 0) return 0;
    ssize_t count = ::read(fd, buffer, capacity);
    // 0 also stands for a failed read and for end of file.
    return count > 0 ? static_cast<int>(count) : 0;
}

}  // namespace bench
