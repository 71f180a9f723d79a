#include "platform/posix/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace mutual::platform::posix
