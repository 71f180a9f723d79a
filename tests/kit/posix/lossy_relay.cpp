#include "kit/lossy_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "loopback_socket.h"

namespace mutual::test {

namespace {

constexpr std::size_t kMaxDatagram = 65536;
// How long the thread sleeps at most before it looks at the stop flag again.
constexpr int kPollSliceMs = 20;
// A socket is drained at most this many datagrams at a time, so that a busy
// link cannot starve the others.
constexpr int kBurst = 64;
// Room in the kernel for the bursts of a load test, so that the relay's own
// shares are what the peers see.
constexpr int kSocketBuffer = 4 << 20;

// A link's own socket: non-blocking, with deep buffers.
int openLinkSocket(std::uint16_t* port) {
    *port = 0;
    const int fd = openLoopbackSocket(port);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    return fd;
}

}  // namespace

LossyRelay::LossyRelay(const std::vector<std::uint16_t>& devicePorts, const LossyRelayOptions& options)
    : options(options), generator(options.seed), scratch(kMaxDatagram) {
    linkList.resize(devicePorts.size());
    for (std::size_t i = 0; i < devicePorts.size(); ++i) {
        Link& link = linkList[i];
        link.devicePort = devicePorts[i];
        link.fd = openLinkSocket(&link.port);
        if (link.fd < 0) {
            return;
        }
    }
    try {
        worker = std::thread(&LossyRelay::run, this);
        running = true;
    } catch (const std::system_error&) {
    }
}

LossyRelay::~LossyRelay() {
    stopping = true;
    if (worker.joinable()) {
        worker.join();
    }
    for (Link& link : linkList) {
        if (link.fd >= 0) {
            ::close(link.fd);
        }
    }
}

void LossyRelay::run() {
    std::vector<pollfd> fds(linkList.size());
    for (std::size_t i = 0; i < linkList.size(); ++i) {
        fds[i] = {linkList[i].fd, POLLIN, 0};
    }
    while (!stopping) {
        const int nextDue = flushExpired();
        const int timeout = nextDue < 0 ? kPollSliceMs : std::min(nextDue, kPollSliceMs);
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                receiveAll(linkList[i]);
            }
        }
    }
}

void LossyRelay::receiveAll(Link& link) {
    std::vector<std::uint8_t>& buffer = scratch;
    for (int i = 0; i < kBurst; ++i) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t length =
            ::recvfrom(link.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (length < 0) {
            return;  // EAGAIN: drained for now
        }
        ++received;
        const std::uint16_t fromPort = ntohs(from.sin_port);
        const bool fromDevice = fromPort == link.devicePort;
        if (!fromDevice) {
            link.hostPort = fromPort;
        }
        relay(link, fromDevice, buffer.data(), static_cast<std::size_t>(length));
    }
}

void LossyRelay::relay(Link& link, bool fromDevice, const std::uint8_t* data, std::size_t length) {
    const std::uint16_t toPort = fromDevice ? link.hostPort : link.devicePort;
    Held& held = fromDevice ? link.toHost : link.toDevice;
    if (toPort == 0) {
        ++dropped;  // the device spoke before the host: nobody to hand it to
        return;
    }
    const double roll = draw();
    if (roll < options.dropShare) {
        ++dropped;
    } else if (roll < options.dropShare + options.duplicateShare) {
        ++duplicated;
        transmit(link.fd, toPort, data, length);
        transmit(link.fd, toPort, data, length);
    } else if (roll < options.dropShare + options.duplicateShare + options.reorderShare && !held.present) {
        ++reordered;
        held.present = true;
        held.bytes.assign(data, data + length);
        held.due = Clock::now() + std::chrono::milliseconds(options.holdMs);
        return;  // nothing to overtake yet
    } else {
        transmit(link.fd, toPort, data, length);
    }
    // The datagram held back in this direction goes out after this one.
    release(link, held, toPort);
}

void LossyRelay::release(Link& link, Held& held, std::uint16_t toPort) {
    if (held.present) {
        held.present = false;
        transmit(link.fd, toPort, held.bytes.data(), held.bytes.size());
    }
}

int LossyRelay::flushExpired() {
    const Clock::time_point now = Clock::now();
    int nextDue = -1;
    for (Link& link : linkList) {
        for (Held* held : {&link.toDevice, &link.toHost}) {
            if (!held->present) {
                continue;
            }
            if (held->due <= now) {
                release(link, *held, held == &link.toDevice ? link.devicePort : link.hostPort);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held->due - now).count() + 1;
            nextDue = nextDue < 0 ? static_cast<int>(left) : std::min(nextDue, static_cast<int>(left));
        }
    }
    return nextDue;
}

void LossyRelay::transmit(int fd, std::uint16_t toPort, const std::uint8_t* data, std::size_t length) {
    const sockaddr_in to = loopbackAddress(toPort);
    for (;;) {
        const ssize_t result = ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (result >= 0) {
            ++sent;
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, kPollSliceMs);  // the send buffer drains quickly on loopback
            if (!stopping) {
                continue;
            }
        }
        return;  // the peer is gone (ECONNREFUSED) or the relay stops: the datagram is lost
    }
}

double LossyRelay::draw() { return static_cast<double>(generator()) / 4294967296.0; }

LossyRelayCounts LossyRelay::counts() const {
    LossyRelayCounts now;
    now.received = received;
    now.dropped = dropped;
    now.duplicated = duplicated;
    now.reordered = reordered;
    now.sent = sent;
    return now;
}

}  // namespace mutual::test
