// The application's own socket calls on the handles the library gives it:
// Windows Sockets under the BSD names that tests/kit/posix/sockets.h has.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

inline int poll(pollfd* watched, unsigned long count, int timeoutMs) { return WSAPoll(watched, count, timeoutMs); }

inline int recvfrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* from, socklen_t* size) {
    return ::recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(buffer), static_cast<int>(length), flags, from, size);
}

inline int recv(int fd, void* buffer, std::size_t length, int flags) {
    return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(buffer), static_cast<int>(length), flags);
}
