// A non-blocking UDP port whose read notifications go to the application's
// window. The application reads and writes datagrams on getSocket() with the
// ordinary recvfrom and sendto.
#pragma once

#include "mutual/export.h"
#include "mutual/win_types.h"

namespace mutual { class UdpSocket; }

class MUTUAL_API CEventUdp {
public:
    CEventUdp();
    ~CEventUdp();
    CEventUdp(const CEventUdp&) = delete;
    CEventUdp& operator=(const CEventUdp&) = delete;

    // Binds port (host byte order) on all local addresses. While open, each
    // time data waits, message msg is posted to hwnd with wParam the socket
    // and FD_READ in the low word of lParam. Starting an open endpoint closes
    // the old socket first.
    bool start(unsigned short port, HWND hwnd, unsigned long msg);
    void close();
    bool isStart();
    // The socket handle; 0xFFFFFFFF (INVALID_SOCKET) when not started.
    unsigned int getSocket();
    // This host's first IPv4 address in network byte order, 0 on failure.
    static unsigned long getLocalIP();

private:
    mutual::UdpSocket* impl;
};
