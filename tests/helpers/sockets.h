// The application's own socket calls on the handles the library gives it:
// BSD sockets on POSIX, Windows Sockets on Windows, under the BSD names.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

inline int poll(pollfd* watched, unsigned long count, int timeoutMs) { return WSAPoll(watched, count, timeoutMs); }

inline int recvfrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* from, socklen_t* size) {
    return ::recvfrom(static_cast<SOCKET>(fd), static_cast<char*>(buffer), static_cast<int>(length), flags, from, size);
}

inline int recv(int fd, void* buffer, std::size_t length, int flags) {
    return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(buffer), static_cast<int>(length), flags);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif
