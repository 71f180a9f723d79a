// A plain blocking IPv4 datagram socket on loopback, for the raw baselines,
// the load generators and the silent peers.
#pragma once

#include <cstdint>

namespace bench {

// 127.0.0.1 in network byte order, and 127.x.y.z for peer number n (distinct
// loopback sources and destinations, all routed to this host; 127.0.y.z for
// the first 62,500).
std::uint32_t loopbackIp();
std::uint32_t loopbackPeerIp(unsigned int n);
// The n of a loopbackPeerIp address; -1 for any other address.
int loopbackPeerIndex(std::uint32_t ip);
std::uint16_t toNet16(std::uint16_t value);
std::uint16_t toHost16(std::uint16_t value);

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
