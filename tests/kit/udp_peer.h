// A plain UDP socket on 127.0.0.1 that plays a device or a silent peer in a
// test: it sends what the test says and records what reaches it. The socket
// calls are in posix/udp_peer.cpp and win32/udp_peer.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_order.h"

namespace mutual::test {

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t fromPort = 0;  // host byte order
    std::chrono::steady_clock::time_point at;
};

class UdpPeer {
public:
    // Binds 127.0.0.1:port (host byte order); 0 takes a free port.
    explicit UdpPeer(std::uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool isOpen() const { return fd >= 0; }
    std::uint16_t port() const { return boundPort; }  // host byte order
    std::uint16_t networkPort() const { return base::toNetworkOrder16(boundPort); }

    // One datagram to 127.0.0.1:port (host byte order).
    bool sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes);
    // The next datagram, waiting up to timeoutMs; nothing on time-out. Reads
    // datagrams of up to 64 KiB whole.
    std::optional<Datagram> receive(int timeoutMs);

private:
    int fd = -1;
    std::uint16_t boundPort = 0;
};

// A UDP port on 127.0.0.1 that was free a moment ago (host byte order). The
// system may hand it to another socket before the caller binds it: callers
// that can, try again with another (see Station::openUdp).
inline std::uint16_t freeUdpPort() { return UdpPeer().port(); }
// 127.0.0.1 as a socket address holds it.
inline std::uint32_t loopbackIp() { return base::ipv4(127, 0, 0, 1); }

}  // namespace mutual::test
