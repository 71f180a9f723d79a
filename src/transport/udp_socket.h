// One non-blocking IPv4 datagram socket whose read notifications go to a
// window as messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "mutual/win_types.h"
#include "platform/udp.h"

namespace mutual {

class CUdpSocket {
public:
    // Holds one start-up of the socket service for as long as it lives.
    CUdpSocket();
    ~CUdpSocket();
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    // port in host byte order. An open socket is closed first. False when the
    // socket cannot be made or bound or wnd does not take notifications; the
    // endpoint is then closed.
    bool open(unsigned short port, HWND wnd, unsigned int msg);
    void close();
    bool isOpen() const;
    platform::SocketHandle getSocket() const;

private:
    std::atomic<platform::SocketHandle> sock{platform::kInvalidSocket};
    bool netStarted = false;
};

// This host's first IPv4 address in network byte order, 0 on failure.
unsigned long getLocalIP();

}  // namespace mutual
