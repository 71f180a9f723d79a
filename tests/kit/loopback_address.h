// 127.0.0.1:port as a socket address, on the sockets of either system
// (sockets.h is the header of the build's posix/ or win32/ folder).
#pragma once

#include <cstdint>

#include "base/byte_order.h"
#include "sockets.h"

namespace mutual::test {

// port in host byte order.
inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = base::toNetworkOrder16(port);
    address.sin_addr.s_addr = base::ipv4(127, 0, 0, 1);
    return address;
}

}  // namespace mutual::test
