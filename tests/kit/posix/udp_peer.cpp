/*
 * Owns one loopback datagram socket, used for both sending and receiving and closed with the
 * object. If opening fails, fd stays negative and receive gives nothing.
 */
#include "kit/udp_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_socket.h"

namespace mutual::test {

UdpPeer::UdpPeer(std::uint16_t port) {
    fd = openLoopbackSocket(&port);
    if (fd >= 0) {
        // openLoopbackSocket has replaced a requested 0 with the port actually bound.
        boundPort = port;
    }
}

UdpPeer::~UdpPeer() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool UdpPeer::sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const sockaddr_in address = loopbackAddress(port);
    const ssize_t sent =
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpPeer::receive(int timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&waiting, 1, timeoutMs) <= 0) {
        return std::nullopt;
    }
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (received < 0) {
        return std::nullopt;
    }
    // An empty datagram is still a result, with no bytes, unlike a time-out.
    buffer.resize(static_cast<std::size_t>(received));
    return Datagram{std::move(buffer), ntohs(from.sin_port), std::chrono::steady_clock::now()};
}

}  // namespace mutual::test
