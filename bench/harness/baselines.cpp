/*
 * Runs the plain echo devices and the timed loads that exercise a device over UDP or a pty. An
 * echo object starts its thread at the end of construction, and its destructor sets the stop flag
 * and joins, a wait kept short by the limit of 20 on each read. UdpLoad::run and ptyLoad share one
 * scheme: drain old replies, send a full window, send one request for each reply, refill after 50
 * ms of silence, then drain again before returning.
 */
#include "harness/baselines.h"

#include <cstring>
#include <vector>

#include "harness/kiv_app.h"
#include "harness/measure.h"

namespace bench {
namespace {
constexpr int kStallMs = 50;
constexpr std::int64_t kSecond = 1'000'000'000;
}  // namespace

UdpEcho::UdpEcho(int replySize) : replySize(replySize) {
    worker = std::thread([this] {
        std::uint8_t buffer[2048];
        std::uint32_t ip;
        std::uint16_t from;
        while (!stopping.load(std::memory_order_relaxed)) {
            int length = sock.receive(buffer, sizeof buffer, 20, &ip, &from);
            // The reply's length is replySize whatever came in. The this-> is needed because the
            // bare name would mean the constructor's parameter, which the lambda does not capture.
            if (length > 0) sock.sendTo(ip, from, buffer, this->replySize);
        }
    });
}

UdpEcho::~UdpEcho() {
    stopping.store(true);
    worker.join();
}

double udpPingPong(std::uint16_t port, int requestSize, double seconds) {
    RawUdp client;
    std::uint8_t frame[256];
    std::uint8_t reply[2048];
    buildKivFrame(frame, requestSize, 0x07);
    return ratePerSecond(seconds, [&]() -> std::int64_t {
        client.sendTo(loopbackIp(), toNetworkOrder16(port), frame, requestSize);
        // A reply that misses the wait scores 0, so a lost datagram costs time but adds no round
        // trip.
        return client.receive(reply, sizeof reply, 1000) > 0 ? 1 : 0;
    });
}

LoadResult UdpLoad::run(std::uint16_t port, int requestSize, int inFlight, unsigned int peers, double seconds) {
    std::uint8_t frame[256];
    std::uint8_t reply[2048];
    buildKivFrame(frame, requestSize, 0x07);
    LoadResult result;
    auto sendOne = [&] {
        if (peers <= 1) {
            sock.sendTo(loopbackIp(), toNetworkOrder16(port), frame, requestSize);
        } else {
            sock.sendFrom(loopbackPeerIp(nextPeer), loopbackIp(), toNetworkOrder16(port), frame, requestSize);
            // Kept in the object, so the rotation carries on into the next run; with 3 peers the
            // senders go 0, 1, 2, 0.
            nextPeer = (nextPeer + 1) % peers;
        }
        ++result.sent;
    };
    // Replies late from a previous run must not count in this one.
    while (sock.receive(reply, sizeof reply, 0) > 0) {
    }
    std::int64_t start = nowNs();
    std::int64_t end = start + static_cast<std::int64_t>(seconds * kSecond);
    // Upper bound on the replies still due. A reply releases one new request and leaves it
    // unchanged, while a stall adds a window: 8 in flight and 2 stalls give 24.
    int outstanding = inFlight;
    for (int i = 0; i < inFlight; ++i) sendOne();
    std::int64_t now = start;
    while (now < end) {
        if (sock.receive(reply, sizeof reply, kStallMs) > 0) {
            ++result.replies;
            sendOne();
        } else {
            ++result.stalls;
            for (int i = 0; i < inFlight; ++i) sendOne();
            outstanding += inFlight;
        }
        now = nowNs();
    }
    // Divides by the time really spent, since the last receive can run past end.
    result.rate = static_cast<double>(result.replies) * kSecond / static_cast<double>(now - start);
    // Let what is still in flight arrive (and be dropped by the next drain).
    for (int settled = 0; settled < outstanding && sock.receive(reply, sizeof reply, 20) > 0;) ++settled;
    return result;
}

PtyEcho::PtyEcho(pty::PtyPair& line) : line(line) {
    worker = std::thread([this] {
        constexpr auto kSlave = pty::PtyPair::End::slave;
        std::uint8_t buffer[4096];
        while (!stopping.load(std::memory_order_relaxed)) {
            const std::size_t length = this->line.readSome(buffer, sizeof buffer, 20, kSlave);
            if (length > 0) this->line.write(buffer, length, pty::kWaitMs, kSlave);
        }
    });
}

PtyEcho::~PtyEcho() {
    stopping.store(true);
    worker.join();
}

LoadResult ptyLoad(pty::PtyPair& line, const std::uint8_t* frame, int frameSize, int replySize, int inFlight,
                   double seconds) {
    std::vector<std::uint8_t> burst(static_cast<std::size_t>(frameSize) * inFlight);
    for (int i = 0; i < inFlight; ++i) std::memcpy(&burst[static_cast<std::size_t>(i) * frameSize], frame, frameSize);
    std::uint8_t reply[4096];
    LoadResult result;
    long pendingBytes = 0;  // reply bytes not yet making up a whole reply
    auto sendFrames = [&](int count) {
        line.write(burst.data(), static_cast<std::size_t>(count) * frameSize);
        result.sent += count;
    };
    while (line.readSome(reply, sizeof reply, 0) > 0) {
    }
    std::int64_t start = nowNs();
    std::int64_t end = start + static_cast<std::int64_t>(seconds * kSecond);
    sendFrames(inFlight);
    std::int64_t now = start;
    while (now < end) {
        const int length = static_cast<int>(line.readSome(reply, sizeof reply, kStallMs));
        if (length > 0) {
            pendingBytes += length;
            // A pty is a byte stream, so a read may end inside a reply. With replySize 10, a read
            // of 25 bytes answers 2 and keeps 5, and the next 5 bytes complete a third.
            int answered = static_cast<int>(pendingBytes / replySize);
            pendingBytes %= replySize;
            result.replies += answered;
            while (answered > 0) {
                // burst holds only inFlight frames, so a larger number is sent in parts: 10
                // answered with inFlight 4 go out as 4, 4 and 2.
                int count = answered < inFlight ? answered : inFlight;
                sendFrames(count);
                answered -= count;
            }
        } else {
            ++result.stalls;
            sendFrames(inFlight);
        }
        now = nowNs();
    }
    result.rate = static_cast<double>(result.replies) * kSecond / static_cast<double>(now - start);
    // Let the rest come back, so that the next run starts on a quiet line.
    while (line.readSome(reply, sizeof reply, 100) > 0) {
    }
    return result;
}

}  // namespace bench
