// kit/udp_peer.h on Windows Sockets. Each peer holds its own Winsock
// start-up, so the library's own counting is still what a test sees once
// the peers are gone.
#include "kit/udp_peer.h"

#include <winsock2.h>

#include "kit/loopback_address.h"

namespace mutual::test {

namespace {

// Maps a peer without a socket to INVALID_SOCKET, so that sendTo on it fails in Winsock and
// returns false.
SOCKET socketOf(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

}  // namespace

UdpPeer::UdpPeer(std::uint16_t port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (handle == INVALID_SOCKET) return;
    sockaddr_in address = loopbackAddress(port);
    int size = sizeof address;
    // With port 0 the system picks a free port at bind, and getsockname then reads back the real
    // one for boundPort.
    if (::bind(handle, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::closesocket(handle);
        return;
    }
    // Set only once the socket is bound and its port known; a failure before this leaves the peer
    // without a socket.
    fd = static_cast<int>(handle);
    boundPort = ntohs(address.sin_port);
}

UdpPeer::~UdpPeer() {
    // The socket has to be closed before the clean-up, which may end Winsock for the process.
    if (fd >= 0) ::closesocket(socketOf(fd));
    WSACleanup();  // also balances a start-up whose socket failed
}

bool UdpPeer::sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const sockaddr_in address = loopbackAddress(port);
    const int sent = ::sendto(socketOf(fd), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                              0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // An error returns -1, which equals no size, so it comes out as false.
    return sent == static_cast<int>(bytes.size());
}

std::optional<Datagram> UdpPeer::receive(int timeoutMs) {
    if (fd < 0) return std::nullopt;
    WSAPOLLFD waiting{socketOf(fd), POLLRDNORM, 0};
    if (::WSAPoll(&waiting, 1, timeoutMs) <= 0) return std::nullopt;
    // Larger than any UDP payload, so a datagram is not cut off.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in from{};
    int size = sizeof from;
    const int received = ::recvfrom(socketOf(fd), reinterpret_cast<char*>(buffer.data()),
                                    static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &size);
    // Zero is no error: an empty datagram is returned with no bytes.
    if (received < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(received));
    // The time is taken after the datagram is read, not when it reached the socket.
    return Datagram{std::move(buffer), ntohs(from.sin_port), std::chrono::steady_clock::now()};
}

}  // namespace mutual::test
