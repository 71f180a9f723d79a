#include "transport/udp_socket.h"

namespace mutual {

CUdpSocket::CUdpSocket() : netStarted(platform::netStartup()) {}

CUdpSocket::~CUdpSocket() {
    close();
    if (netStarted) {
        platform::netCleanup();
    }
}

bool CUdpSocket::open(unsigned short port, HWND wnd, unsigned int msg) {
    close();
    if (!netStarted) {
        netStarted = platform::netStartup();
        if (!netStarted) {
            return false;
        }
    }
    const platform::SocketHandle opened = platform::udpOpen(port);
    if (opened == platform::kInvalidSocket) {
        return false;
    }
    if (!platform::udpNotify(opened, wnd, msg)) {
        platform::udpClose(opened);
        return false;
    }
    sock = opened;
    return true;
}

void CUdpSocket::close() {
    const platform::SocketHandle closing = sock.exchange(platform::kInvalidSocket);
    if (closing != platform::kInvalidSocket) {
        platform::udpClose(closing);
    }
}

bool CUdpSocket::isOpen() const { return sock.load() != platform::kInvalidSocket; }

platform::SocketHandle CUdpSocket::getSocket() const { return sock.load(); }

unsigned long getLocalIP() { return platform::localIPv4(); }

}  // namespace mutual
