// One non-blocking IPv4 datagram socket whose read notifications go to a
// window as messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "mutual/win_types.h"
#include "platform/udp.h"

namespace mutual {

class UdpSocket {
public:
    // Holds one start-up of the socket service for as long as it lives.
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // port in host byte order. An open socket is closed first. False when the
    // socket cannot be made or bound or wnd does not take notifications; the
    // endpoint is then closed.
    bool open(unsigned short port, HWND wnd, unsigned int msg);
    void close();
    bool isOpen() const;
    // Later opens make socket index of count that share their port (see
    // platform/udp_share.h); count 1, the default, opens a socket of its own.
    void shareLocalPort(int index, int count) {
        shareIndex = index;
        shareCount = count;
    }
    platform::SocketHandle getSocket() const;

    // The length receiveBatch gives a datagram longer than its buffer (it
    // is dropped; the buffer holds its first bytes).
    static constexpr int kTooLong = platform::kDatagramTooLong;
    // Asks for another read notification while data waits (where the
    // platform can lose one to a full queue); nothing when closed.
    void renotify(HWND wnd, unsigned int msg);
    // Lets the socket send to broadcast addresses, or not; false on failure
    // or when closed.
    bool allowBroadcast(bool allow);
    // The system's error of the last call that failed on this thread.
    static int lastError();
    // One datagram to ip:port (network byte order): bytes sent, or -1.
    int send(const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port);
    // Up to count datagrams that wait, without waiting for more (see
    // platform::udpReceiveBatch); 0 when none waits or closed.
    int receiveBatch(platform::ReceivedDatagram* datagrams, int count);
    // The datagrams in order, each one's result filled in; answers how many
    // went. None goes when closed.
    int sendBatch(platform::OutgoingDatagram* datagrams, int count);

private:
    std::atomic<platform::SocketHandle> sock{platform::kInvalidSocket};
    bool netStarted = false;
    int shareIndex = 0;
    int shareCount = 1;
};

// This host's first IPv4 address in network byte order, 0 on failure.
std::uint32_t getLocalIP();

}  // namespace mutual
