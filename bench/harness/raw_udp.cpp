/*
 * Maps peer numbers to loopback addresses and back, and exchanges datagrams with such addresses
 * through one socket. sendFrom names its source address in an IP_PKTINFO control message, and
 * receive reads the destination address from the same kind of message, so a single socket can
 * speak and listen for many peers. Addresses and ports pass through the send and receive calls in
 * network byte order, as sockaddr_in holds them.
 */
#include "harness/raw_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// 127.h.m.l with m and l from 1 to 250 and h from 0 (the first 62,500 peers)
// to 249: 15.6 million distinct sources.
constexpr unsigned int kPerOctet = 250;
constexpr unsigned int kPerBlock = kPerOctet * kPerOctet;

std::uint32_t loopbackPeerIp(unsigned int n) {
    const unsigned int high = n / kPerBlock % kPerOctet;
    const unsigned int middle = n / kPerOctet % kPerOctet + 1;
    const unsigned int low = n % kPerOctet + 1;
    return mutual::base::ipv4(127, static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(middle),
                              static_cast<std::uint8_t>(low));
}

int loopbackPeerIndex(std::uint32_t ip) {
    std::uint8_t octets[4];  // as a socket address holds them: 127 first
    std::memcpy(octets, &ip, sizeof octets);
    const unsigned int high = octets[1];
    const unsigned int middle = octets[2];
    const unsigned int low = octets[3];
    // Only the second octet may be 0, because only the last two had 1 added.
    if (octets[0] != 127 || high >= kPerOctet || middle == 0 || low == 0 || middle > kPerOctet || low > kPerOctet) {
        return -1;
    }
    return static_cast<int>(high * kPerBlock + (middle - 1) * kPerOctet + (low - 1));
}

RawUdp::RawUdp(std::uint16_t port) {
    sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int on = 1;
    int buffer = 4 << 20;
    // With IP_PKTINFO on, the kernel attaches the destination address to each datagram received,
    // which receive needs for toIp.
    if (sock < 0 || ::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "bench: cannot bind UDP port %u: %s\n", port, std::strerror(errno));
        std::exit(2);
    }
    // Deep buffers, so that a burst of the load generator is not dropped by
    // its own socket.
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // With port 0 the kernel picks the port at bind, and getsockname tells which one it was.
    socklen_t length = sizeof address;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
}

RawUdp::~RawUdp() {
    if (sock >= 0) ::close(sock);
}

void RawUdp::sendTo(std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Already in network order, so no htons here, unlike in the constructor.
    to.sin_port = port;
    to.sin_addr.s_addr = ip;
    ::sendto(sock, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void RawUdp::sendFrom(std::uint32_t sourceIp, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                      int length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = ip;
    iovec part{const_cast<std::uint8_t*>(data), static_cast<std::size_t>(length)};
    // Room for exactly one in_pktinfo, aligned because a cmsghdr is laid over these bytes.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // When sending, ipi_spec_dst is the source address. The interface index stays 0, which leaves
    // the interface to routing.
    info.ipi_spec_dst.s_addr = sourceIp;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ::sendmsg(sock, &message, 0);
}

int RawUdp::receive(std::uint8_t* buffer, int capacity, int timeoutMs, std::uint32_t* fromIp,
                    std::uint16_t* fromPort, std::uint32_t* toIp) {
    // A negative limit skips poll, and recvmsg itself then blocks until a datagram comes.
    if (timeoutMs >= 0) {
        pollfd waiter{sock, POLLIN, 0};
        if (::poll(&waiter, 1, timeoutMs) <= 0) return -1;
    }
    sockaddr_in from{};
    iovec part{buffer, static_cast<std::size_t>(capacity)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int count = static_cast<int>(::recvmsg(sock, &message, 0));
    // 0 is a valid result, an empty datagram. One longer than capacity is cut to fit.
    if (count < 0) return -1;
    if (fromIp != nullptr) *fromIp = from.sin_addr.s_addr;
    if (fromPort != nullptr) *fromPort = from.sin_port;
    // A result of 0 means that no destination address came with the datagram.
    if (toIp != nullptr) {
        *toIp = 0;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(header), sizeof info);
                *toIp = info.ipi_addr.s_addr;
            }
        }
    }
    return count;
}

}  // namespace bench
