/*
 * Acknowledges UDP datagrams from one worker thread that owns the whole receive and reply path.
 * The constructor binds the socket, registers it with epoll and then starts the loop, which drains
 * the socket in batches and answers each batch before reading the next. The stop flag is what the
 * destructor shares with the running loop, and it joins the worker before closing the descriptors.
 */
#include "competitors/epoll_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/copied_log.h"

namespace bench {
namespace {

constexpr int kBatch = 64;
constexpr int kMaxFrame = 2048;

}  // namespace

EpollDevice::EpollDevice(int ackSize, const std::string& logPath) : ackSize(ackSize) {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "bench: cannot bind the epoll device's socket\n");
        std::exit(2);
    }
    int buffer = 4 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The bind asked for port 0, so the kernel chose one and getsockname has to read it back.
    socklen_t length = sizeof address;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = sock;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, sock, &interest);
    // Started last because the loop uses both descriptors at once. The path is captured by value,
    // as the caller's string may be gone before the thread reads it.
    worker = std::thread([this, logPath] { loop(logPath); });
}

EpollDevice::~EpollDevice() {
    stopping.store(true);
    worker.join();
    ::close(poller);
    ::close(sock);
}

void EpollDevice::loop(const std::string& logPath) {
    CopiedLog log(logPath, kUdpFromLineBytes, kUdpToLineBytes);
    // Static storage keeps these 64 * 2048 = 131072 bytes off the worker's stack.
    static thread_local std::uint8_t frames[kBatch][kMaxFrame];
    // Zeroed once: only the first 8 bytes of a slot are ever rewritten, so the rest of each reply
    // stays zero. ackSize must not exceed 64.
    std::uint8_t acks[kBatch][64] = {};
    sockaddr_in peers[kBatch];
    iovec inVectors[kBatch];
    iovec outVectors[kBatch];
    mmsghdr in[kBatch];
    mmsghdr out[kBatch];
    while (!stopping.load(std::memory_order_relaxed)) {
        epoll_event ready;
        // The 20 ms timeout lets an idle loop notice the stop flag.
        if (::epoll_wait(poller, &ready, 1, 20) <= 0) continue;
        for (;;) {
            // Rebuilt for every batch, because recvmmsg overwrites the address lengths and message
            // lengths.
            for (int i = 0; i < kBatch; ++i) {
                inVectors[i] = {frames[i], kMaxFrame};
                in[i] = {};
                in[i].msg_hdr.msg_name = &peers[i];
                in[i].msg_hdr.msg_namelen = sizeof peers[i];
                in[i].msg_hdr.msg_iov = &inVectors[i];
                in[i].msg_hdr.msg_iovlen = 1;
            }
            const int received = ::recvmmsg(sock, in, kBatch, MSG_DONTWAIT, nullptr);
            if (received <= 0) break;
            int answers = 0;
            for (int i = 0; i < received; ++i) {
                // Short datagrams get no reply, so answers can lag behind i: if frame 0 is short,
                // frame 1 uses reply slot 0 but still goes to peers[1].
                if (in[i].msg_len < 8) continue;
                log.received();
                std::memcpy(acks[answers], frames[i], 8);
                acks[answers][6] = static_cast<std::uint8_t>(frames[i][6] | 0x80);
                outVectors[answers] = {acks[answers], static_cast<std::size_t>(ackSize)};
                out[answers] = {};
                out[answers].msg_hdr.msg_name = &peers[i];
                out[answers].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
                out[answers].msg_hdr.msg_iov = &outVectors[answers];
                out[answers].msg_hdr.msg_iovlen = 1;
                log.answered();
                ++answers;
            }
            if (answers > 0) ::sendmmsg(sock, out, static_cast<unsigned int>(answers), 0);
            // A partial batch means the queue was drained. The registration is level-triggered, so
            // later arrivals make epoll_wait return again.
            if (received < kBatch) break;
        }
    }
}

}  // namespace bench
