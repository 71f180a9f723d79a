// A UDP relay on 127.0.0.1 between a host and its devices that drops,
// duplicates and reorders a set share of the datagrams, each decision drawn
// from a generator with a fixed seed.
//
// Each link is a socket of the relay's own. What the host sends to it goes to
// the link's device; what that device sends back to it goes to the host, from
// the same socket. The host therefore sees one distinct peer per link, even
// when several links lead to one device.
//
// POSIX only (posix/lossy_relay.cpp); on Windows ok() answers false.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace mutual::test {

struct LossyRelayOptions {
    // Shares of the datagrams, in each direction: dropped; sent twice; held
    // back and sent after the next datagram of the same link and direction
    // (or once holdMs have passed without one).
    double dropShare = 0;
    double duplicateShare = 0;
    double reorderShare = 0;
    int holdMs = 5;
    std::uint32_t seed = 1;
};

struct LossyRelayCounts {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t sent = 0;  // datagrams put on the wire, duplicates included
};

class LossyRelay {
public:
    // One link per device port (host byte order); a port may appear more than
    // once. The relay runs until it is destroyed.
    LossyRelay(const std::vector<std::uint16_t>& devicePorts, const LossyRelayOptions& options);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // False when a socket or the thread could not be made (and on platforms
    // without the POSIX socket calls).
    bool ok() const { return running; }
    std::size_t links() const { return linkList.size(); }
    // The port the host sends to for link i, host byte order.
    std::uint16_t linkPort(std::size_t link) const { return linkList[link].port; }
    LossyRelayCounts counts() const;

private:
    using Clock = std::chrono::steady_clock;

    // A datagram held back in one direction of a link.
    struct Held {
        bool present = false;
        std::vector<std::uint8_t> bytes;
        Clock::time_point due;
    };
    struct Link {
        int fd = -1;
        std::uint16_t port = 0;        // the relay's own, host byte order
        std::uint16_t devicePort = 0;  // host byte order
        std::uint16_t hostPort = 0;    // learned from the host's first datagram; 0 before
        Held toDevice;
        Held toHost;
    };

    void run();
    void receiveAll(Link& link);
    void relay(Link& link, bool fromDevice, const std::uint8_t* data, std::size_t length);
    void release(Link& link, Held& held, std::uint16_t toPort);
    // Sends what has waited past its time; answers the milliseconds until the
    // next one is due (-1: nothing held).
    int flushExpired();
    void transmit(int fd, std::uint16_t toPort, const std::uint8_t* data, std::size_t length);
    double draw();

    LossyRelayOptions options;
    std::vector<Link> linkList;
    std::mt19937 generator;
    std::vector<std::uint8_t> scratch;  // the datagram being relayed
    std::atomic<bool> stopping{false};
    bool running = false;
    std::thread worker;

    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> duplicated{0};
    std::atomic<std::uint64_t> reordered{0};
    std::atomic<std::uint64_t> sent{0};
};

}  // namespace mutual::test
