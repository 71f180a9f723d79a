/*
 * Hands out UDP ports by walking a fixed range from a random start, with one atomic counter shared
 * by all callers.
 */
#include <atomic>
#include <random>

#include "kit/udp_peer.h"

namespace mutual::test {

namespace {

constexpr unsigned kFirstPort = 20000;
constexpr unsigned kPorts = 12000;  // up to 31999, below the ephemeral ports

unsigned randomStart() {
    std::random_device device;
    return device() % kPorts;
}

}  // namespace

std::uint16_t freeUdpPort() {
    static std::atomic<unsigned> next{randomStart()};
    for (unsigned tried = 0; tried < kPorts; ++tried) {
        // The remainder wraps the range: a counter of 12001 gives port 20001.
        const auto port = static_cast<std::uint16_t>(kFirstPort + next.fetch_add(1) % kPorts);
        if (UdpPeer(port).isOpen()) {
            return port;
        }
    }
    return UdpPeer().port();
}

}  // namespace mutual::test
