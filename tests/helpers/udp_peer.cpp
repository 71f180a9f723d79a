// helpers/udp_peer_win32.cpp is the Windows Sockets version.
#if !defined(_WIN32)
#include "helpers/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mutual::test {

namespace {

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

UdpPeer::UdpPeer(std::uint16_t port) {
    // Close-on-exec keeps a program started by a test from inheriting the socket and holding its
    // port.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in address = loopbackAddress(port);
    socklen_t size = sizeof address;
    // With port 0, bind picks a free port; getsockname then overwrites address with the one really
    // bound.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    boundPort = ntohs(address.sin_port);
}

UdpPeer::~UdpPeer() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Network byte order: on a little-endian machine port 5000 (0x1388) comes back as 0x8813.
std::uint16_t UdpPeer::networkPort() const { return htons(boundPort); }

bool UdpPeer::sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const sockaddr_in address = loopbackAddress(port);
    const ssize_t sent =
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A failed send gives -1, which equals no size, so a peer without a socket answers false here.
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpPeer::receive(int timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    // The descriptor is checked first because poll skips a negative one and would just sit out the
    // time-out.
    if (fd < 0 || ::poll(&waiting, 1, timeoutMs) <= 0) {
        return std::nullopt;
    }
    // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off. An empty
    // datagram still counts as received, with no bytes.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (received < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(received));
    return Datagram{std::move(buffer), ntohs(from.sin_port), std::chrono::steady_clock::now()};
}

std::uint16_t freeUdpPort() {
    // Its destructor releases the port on return; nothing reserves the number for the caller.
    UdpPeer probe;
    return probe.port();
}

std::uint32_t loopbackIp() { return htonl(INADDR_LOOPBACK); }

}  // namespace mutual::test
#endif
