// One UDP port served by several sockets, each read by a thread of its own,
// with every sender always reaching the same socket (Linux: SO_REUSEPORT
// and a classic BPF program that picks the socket). Where the system cannot
// steer senders this way, udpShareSupported() answers false and nothing
// here opens a socket.
#pragma once

#include <cstdint>

#include "platform/udp.h"

namespace mutual::platform {

// The most sockets one port can be shared by.
constexpr int kMaxPortShares = 64;

// Whether a port can be shared by several sockets with steering by sender.
bool udpShareSupported();

// Socket index of count (2 to kMaxPortShares) on port (host byte order, not
// 0), as udpOpen opens it but joined to the port's group. The sockets of a
// group must be opened in the order of their index, 0 first, and none may be
// closed while another one is still used: the system numbers the group's
// sockets in the order they were bound. Socket 0 carries the steering
// program. kInvalidSocket on failure, with nothing left open.
SocketHandle udpOpenShared(std::uint16_t port, int index, int count);

// The index of the socket of a group of count that receives what ip:port
// (network byte order) sends; the same choice the steering program makes.
int udpShareIndex(std::uint32_t ip, std::uint16_t port, int count);

}  // namespace mutual::platform
