/*
 * Keeps one platform socket handle in an atomic and forwards to the platform layer. Opening builds
 * the socket in a local and stores it only once its notifications are set up, so other threads see
 * either no socket or a finished one. The calls that use the socket load the handle once and test
 * that copy, so a close in between cannot turn a tested handle into kInvalidSocket.
 */
#include "transport/udp_socket.h"

#include "platform/udp_share.h"

namespace mutual {

UdpSocket::UdpSocket() : netStarted(platform::netStartup()) {}

UdpSocket::~UdpSocket() {
    close();
    if (netStarted) {
        platform::netCleanup();
    }
}

bool UdpSocket::open(unsigned short port, HWND wnd, unsigned int msg) {
    close();
    // Retries a start-up that failed in the constructor. The flag records one success at most,
    // which the destructor pairs with one cleanup.
    if (!netStarted) {
        netStarted = platform::netStartup();
        if (!netStarted) {
            return false;
        }
    }
    const platform::SocketHandle opened =
        shareCount > 1 ? platform::udpOpenShared(port, shareIndex, shareCount) : platform::udpOpen(port);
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

void UdpSocket::close() {
    // The exchange hands the handle to one caller only, so two closes at once, or a close followed
    // by the destructor's, release it once.
    const platform::SocketHandle closing = sock.exchange(platform::kInvalidSocket);
    if (closing != platform::kInvalidSocket) {
        platform::udpClose(closing);
    }
}

bool UdpSocket::isOpen() const { return sock.load() != platform::kInvalidSocket; }

platform::SocketHandle UdpSocket::getSocket() const { return sock.load(); }

std::uint32_t getLocalIP() { return platform::localIPv4(); }

void UdpSocket::renotify(HWND wnd, unsigned int msg) {
    const platform::SocketHandle handle = sock;
    if (handle != platform::kInvalidSocket) platform::udpRenotify(handle, wnd, msg);
}

bool UdpSocket::allowBroadcast(bool allow) {
    const platform::SocketHandle handle = sock;
    return handle != platform::kInvalidSocket && platform::udpAllowBroadcast(handle, allow);
}

int UdpSocket::lastError() { return platform::udpLastError(); }

int UdpSocket::send(const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port) {
    const platform::SocketHandle handle = sock;
    return handle == platform::kInvalidSocket ? -1 : platform::udpSend(handle, data, length, ip, port);
}

int UdpSocket::receiveBatch(platform::ReceivedDatagram* datagrams, int count) {
    const platform::SocketHandle handle = sock;
    return handle == platform::kInvalidSocket ? 0 : platform::udpReceiveBatch(handle, datagrams, count);
}

int UdpSocket::sendBatch(platform::OutgoingDatagram* datagrams, int count) {
    const platform::SocketHandle handle = sock;
    if (handle == platform::kInvalidSocket) {
        // With count 3 on a closed socket the results are -1, -1, -1 and the answer is 0.
        for (int i = 0; i < count; ++i) datagrams[i].result = -1;
        return 0;
    }
    return platform::udpSendBatch(handle, datagrams, count);
}

}  // namespace mutual
