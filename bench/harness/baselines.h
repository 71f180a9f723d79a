// The raw baselines and the load generators that drive both a baseline and
// the library the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "harness/raw_udp.h"
#include "kit/pty_pair.h"

namespace bench {

// A thread that answers every datagram with the first replySize bytes of
// it (padded), sent back to its sender: the raw device.
class UdpEcho {
public:
    explicit UdpEcho(int replySize);
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    std::uint16_t port() const { return sock.port(); }

private:
    RawUdp sock;
    int replySize;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// Blocking round trips (send, wait for the reply) for seconds against a
// device at 127.0.0.1:port (host order); answers round trips per second.
double udpPingPong(std::uint16_t port, int requestSize, double seconds);

struct LoadResult {
    double rate = 0;         // replies per second
    std::uint64_t sent = 0;  // requests sent
    std::uint64_t replies = 0;
    std::uint64_t stalls = 0;  // times no reply came for 50 ms and the window was refilled
};

// Keeps inFlight requests of requestSize bytes outstanding against the
// device at 127.0.0.1:port (host order), each reply releasing the next, for
// seconds. With peers > 1 the requests leave round robin from that many
// distinct loopback addresses, one peer each.
class UdpLoad {
public:
    UdpLoad() = default;
    LoadResult run(std::uint16_t port, int requestSize, int inFlight, unsigned int peers, double seconds);
    std::uint16_t port() const { return sock.port(); }  // the requests' source port (host order)

private:
    RawUdp sock;
    unsigned int nextPeer = 0;
};

// A thread that copies everything the slave side of a pty receives back to
// it: the raw serial device.
class PtyEcho {
public:
    explicit PtyEcho(pty::PtyPair& line);
    ~PtyEcho();
    PtyEcho(const PtyEcho&) = delete;
    PtyEcho& operator=(const PtyEcho&) = delete;

private:
    pty::PtyPair& line;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// Writes frameSize-byte frames to the master side of a pty, keeping inFlight
// of them unanswered; each replySize bytes read back answer one. For seconds.
LoadResult ptyLoad(pty::PtyPair& line, const std::uint8_t* frame, int frameSize, int replySize, int inFlight,
                   double seconds);

}  // namespace bench
