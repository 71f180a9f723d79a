// A plain blocking IPv4 datagram socket for the raw baselines, the load
// generators and the silent peers. Unlike the test kit's UDP peer it is bound
// to all local addresses, sends from any 127.x.y.z source (IP_PKTINFO) and
// tells the address each datagram was sent to.
#pragma once

#include <cstdint>

#include "base/byte_order.h"
#include "kit/udp_peer.h"

namespace bench {

using mutual::base::toNetworkOrder16;
using mutual::test::loopbackIp;  // 127.0.0.1 in network byte order

// 127.x.y.z for peer number n, in network byte order: distinct loopback
// sources and destinations, all routed to this host; 127.0.y.z for the first
// 62,500.
std::uint32_t loopbackPeerIp(unsigned int n);
// The n of a loopbackPeerIp address; -1 for any other address.
int loopbackPeerIndex(std::uint32_t ip);

class RawUdp {
public:
    // Binds 0.0.0.0:port (0: any free port). Aborts the run on failure.
    explicit RawUdp(std::uint16_t port = 0);
    ~RawUdp();
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    std::uint16_t port() const { return boundPort; }  // host byte order
    int fd() const { return sock; }

    // ip and port in network byte order.
    void sendTo(std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length);
    // The same, leaving from source address sourceIp (a 127.x.y.z address).
    void sendFrom(std::uint32_t sourceIp, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length);
    // One datagram within timeoutMs (negative: no limit); -1 on time-out.
    // The sender and the address it was sent to, network byte order.
    int receive(std::uint8_t* buffer, int capacity, int timeoutMs, std::uint32_t* fromIp = nullptr,
                std::uint16_t* fromPort = nullptr, std::uint32_t* toIp = nullptr);

private:
    int sock = -1;
    std::uint16_t boundPort = 0;
};

}  // namespace bench
