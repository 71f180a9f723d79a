/*
 * Answers requests on many loopback UDP sockets from one thread. The constructor binds the sockets
 * and registers them with epoll; serve then waits for ready ones and answerAll empties each,
 * replying through makeAck. The socket and port lists are complete before the thread starts and
 * stay unchanged, so they need no lock; only the stop flag and the acknowledgement count are
 * atomic.
 */
#include "bridge/device_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/kiv_frame.h"

namespace bench {

namespace {

constexpr int kEventBatch = 64;
// Also bounds how long an idle serve takes to notice stopping, and so how long the destructor
// waits in join.
constexpr int kWaitMs = 20;
constexpr int kAckSize = 8;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// A thousand sockets and the engines' own need more descriptors than the
// usual soft limit of 1,024.
void raiseDescriptorLimit(int needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(needed)) {
        // Only the soft limit moves, and no higher than the hard one: 1,000 peers ask for 2,024.
        // If that falls short, the constructor fails later, when a socket cannot be opened.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(needed));
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int boundSocket(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("bench: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) fail("bench: bind");
    // The address was bound with port 0, for which the kernel picks a free port; this reads back
    // which one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    *port = ntohs(address.sin_port);
    return fd;
}

// A request (command types 0x01 to 0x7F but 28 and 29) gets the 8-byte
// acknowledgement; anything else is left unanswered.
bool makeAck(const std::uint8_t* frame, int length, std::uint8_t* ack) {
    // A frame shorter than 8 bytes gets command 0, which the next test rejects, so the copy below
    // never reads past what was received.
    const std::uint8_t cmd = length >= kAckSize ? frame[mutual::kiv::kCmdTypeOffset] : 0;
    if (cmd == 0 || cmd >= 0x80 || cmd == 28 || cmd == 29) return false;
    ack[0] = kAckSize;
    for (int i = 1; i < 6; ++i) ack[i] = frame[i];
    // The high bit marks the reply: request 0x07 is answered with 0x87, the value DirectApp waits
    // for.
    ack[mutual::kiv::kCmdTypeOffset] = static_cast<std::uint8_t>(cmd | 0x80);
    ack[kAckSize - 1] = mutual::kiv::checksum(ack);
    return true;
}

}  // namespace

DevicePeers::DevicePeers(int count) {
    raiseDescriptorLimit(count + 1024);
    poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) fail("bench: epoll_create1");
    for (int i = 0; i < count; ++i) {
        std::uint16_t port = 0;
        const int fd = boundSocket(&port);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) fail("bench: epoll_ctl");
        sockets.push_back(fd);
        ports.push_back(port);
    }
    worker = std::thread([this] { serve(); });
}

DevicePeers::~DevicePeers() {
    stopping.store(true);
    // Joined before the closes, so that serve never polls or reads a closed descriptor.
    worker.join();
    for (int fd : sockets) close(fd);
    close(poller);
}

std::string DevicePeers::name(int peer) const { return "127.0.0.1:" + std::to_string(port(peer)); }

void DevicePeers::serve() {
    epoll_event events[kEventBatch];
    while (!stopping.load(std::memory_order_relaxed)) {
        const int ready = epoll_wait(poller, events, kEventBatch, kWaitMs);
        for (int i = 0; i < ready; ++i) answerAll(events[i].data.fd);
    }
}

// Every datagram waiting on one device's socket, answered to its sender.
void DevicePeers::answerAll(int fd) {
    std::uint8_t frame[2048];
    std::uint8_t ack[kAckSize];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    for (;;) {
        const ssize_t length = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &size);
        // The sockets are non-blocking, so an empty queue ends the loop here. An empty datagram
        // has length 0 and does not.
        if (length < 0) return;
        if (makeAck(frame, static_cast<int>(length), ack) &&
            sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), size) == kAckSize) {
            acks.fetch_add(1, std::memory_order_relaxed);
        }
        // recvfrom overwrites size with the sender's address length, so it is restored for the
        // next call.
        size = sizeof from;
    }
}

}  // namespace bench
