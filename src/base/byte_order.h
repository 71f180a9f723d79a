// Ports and addresses as a socket address holds them (network byte order:
// the high byte first in memory), whatever the host's own order.
#pragma once

#include <cstdint>
#include <cstring>

namespace mutual::base {

inline std::uint16_t toNetworkOrder16(std::uint16_t hostValue) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(hostValue >> 8),
                                   static_cast<std::uint8_t>(hostValue & 0xFF)};
    std::uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline std::uint16_t toHostOrder16(std::uint16_t networkValue) {
    std::uint8_t bytes[2];
    std::memcpy(bytes, &networkValue, sizeof bytes);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// a.b.c.d with a first in memory.
inline std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace mutual::base
