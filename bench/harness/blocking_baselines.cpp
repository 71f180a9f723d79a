/*
 * Measures UDP round trips and pty traffic with direct system calls, and holds the helpers that
 * arrange such comparisons. The echo and acknowledging threads block in the kernel, and time
 * limits set on their descriptors let them see the stop flag, so a destructor sets the flag,
 * joins, and only then closes. In PtyAckReader, bytes read from the slave are counted into frames,
 * logged, put in the mailbox and acknowledged, in that order, before the application thread is
 * woken. alternateMany and PinToOneCpu control the order of runs and the CPU they use.
 */
#include "harness/blocking_baselines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "harness/kiv_app.h"
#include "harness/mailbox.h"
#include "harness/measure.h"

namespace bench {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::size_t kLogBlock = 64 * 1024;

void setReceiveTimeout(int fd, int milliseconds) {
    // Split in two because the microseconds field must stay below one million: 1500 ms becomes 1 s
    // and 500000 us.
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

int boundSocket(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reads back below for the
    // caller.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "bench: cannot bind a UDP socket: %s\n", std::strerror(errno));
        std::exit(2);
    }
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// The slave side in raw mode whose reads block for at most a tenth of a
// second, so that a reader sees its stop request without a poll.
int openSlave(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "bench: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    return fd;
}

void setReadTimeout(int fd) {
    termios mode{};
    ::tcgetattr(fd, &mode);
    // Without raw mode the line discipline could echo, translate or hold back bytes until a
    // newline, and byte counts would no longer match frames.
    cfmakeraw(&mode);
    // VMIN 0 with VTIME 1 makes a read return as soon as a byte is there, or 0 after a tenth of a
    // second without one.
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 1;
    ::tcsetattr(fd, TCSANOW, &mode);
}

void writeAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        // A signal before anything was written is retried; any other failure ends the call with
        // the remaining bytes unwritten and no report to the caller.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

BlockingUdpEcho::BlockingUdpEcho(int replySize) : replySize(replySize) {
    sock = boundSocket(&boundPort);
    setReceiveTimeout(sock, 20);
    worker = std::thread([this] {
        std::uint8_t buffer[2048];
        while (!stopping.load(std::memory_order_relaxed)) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t length = ::recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length > 0) {
                ::sendto(sock, buffer, static_cast<std::size_t>(this->replySize), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLength);
            }
        }
    });
}

BlockingUdpEcho::~BlockingUdpEcho() {
    stopping.store(true);
    worker.join();
    ::close(sock);
}

double blockingPingPong(std::uint16_t port, int requestSize, double seconds) {
    std::uint16_t ownPort = 0;
    int fd = boundSocket(&ownPort);
    setReceiveTimeout(fd, 1000);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint8_t frame[256];
    std::uint8_t reply[2048];
    buildKivFrame(frame, requestSize, 0x07);
    double rate = ratePerSecond(seconds, [&]() -> std::int64_t {
        ::sendto(fd, frame, static_cast<std::size_t>(requestSize), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return ::recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0;
    });
    ::close(fd);
    return rate;
}

PtyAckReader::PtyAckReader(const std::string& slavePath, int frameSize, int ackSize, SerialWork serialWork)
    : fd(openSlave(slavePath)), work(std::move(serialWork)) {
    setReadTimeout(fd);
    // The log is set up before the thread starts, since from then on only that thread touches it
    // until the destructor has joined it.
    if (work.logLineBytes > 0) {
        logFd = ::open(work.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        logBlock.reserve(kLogBlock);
        logLine.assign(static_cast<std::size_t>(work.logLineBytes), 'x');
        logLine.back() = '\n';
    }
    worker = std::thread([this, frameSize, ackSize] { readLoop(frameSize, ackSize); });
}

void PtyAckReader::readLoop(int frameSize, int ackSize) {
    Mailbox deliveries;
    if (work.deliver) {
        application = std::thread([&] {
            while (deliveries.take() || !stopping.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::uint8_t buffer[4096];
    // Room for the most frames one read can complete, counting one begun earlier. With 100-byte
    // frames and 10-byte acknowledgements, 99 bytes left over plus 4096 make 41 frames, and 40 *
    // 10 + 10 gives the 410 bytes they need.
    std::vector<std::uint8_t> acks(sizeof buffer / static_cast<std::size_t>(frameSize) * ackSize + ackSize, 0x55);
    long partial = 0;  // bytes of a frame that the next read completes
    while (!stopping.load(std::memory_order_relaxed)) {
        ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length <= 0) continue;
        // Only lengths count here and the bytes are never inspected, so the framing relies on the
        // sender writing nothing but whole frames of frameSize bytes.
        partial += length;
        const long frames = partial / frameSize;
        partial %= frameSize;
        if (frames == 0) continue;
        logFrames(frames);
        // Delivered before they are acknowledged; the application is woken after.
        if (work.deliver) deliveries.put(frames, false);
        writeAll(fd, acks.data(), static_cast<std::size_t>(frames * ackSize));
        if (work.deliver) deliveries.wake();
    }
    // Only this thread puts, so nothing can follow the close; the join comes after it, as the
    // application may still be waiting in take.
    deliveries.close();
    if (application.joinable()) application.join();
}

// A "from" line on receipt and a "to" line for the acknowledgement, per frame.
void PtyAckReader::logFrames(long frames) {
    if (logFd < 0) return;
    for (long i = 0; i < 2 * frames; ++i) {
        // Written out before the block would pass 64 KiB, so that, as long as one line fits, the
        // reserved storage is never outgrown.
        if (logBlock.size() + logLine.size() > kLogBlock) {
            writeAll(logFd, logBlock.data(), logBlock.size());
            logBlock.clear();
        }
        logBlock.insert(logBlock.end(), logLine.begin(), logLine.end());
    }
}

PtyAckReader::~PtyAckReader() {
    stopping.store(true);
    worker.join();
    if (logFd >= 0) {
        writeAll(logFd, logBlock.data(), logBlock.size());
        ::close(logFd);
    }
    ::close(fd);
}

double ptyCopyRate(int masterFd, const std::string& slavePath, int frameSize, double seconds) {
    constexpr int kFramesPerWrite = 64;
    const int slaveFd = openSlave(slavePath);
    setReadTimeout(slaveFd);
    std::vector<std::uint8_t> burst(static_cast<std::size_t>(frameSize) * kFramesPerWrite);
    buildKivFrame(burst.data(), frameSize, 0x07);
    for (int i = 1; i < kFramesPerWrite; ++i) std::memcpy(&burst[static_cast<std::size_t>(i) * frameSize], burst.data(), frameSize);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load(std::memory_order_relaxed)) writeAll(masterFd, burst.data(), burst.size());
    });
    std::uint8_t buffer[4096];
    std::int64_t start = nowNs();
    std::int64_t end = start + static_cast<std::int64_t>(seconds * kSecond);
    std::int64_t bytes = 0;
    std::int64_t now = start;
    while (now < end) {
        ssize_t length = ::read(slaveFd, buffer, sizeof buffer);
        if (length > 0) bytes += length;
        now = nowNs();
    }
    stop.store(true);
    // The writer may be blocked on a full line: read until it has ended.
    while (::read(slaveFd, buffer, sizeof buffer) > 0) {
    }
    writer.join();
    // Removes what the writer still put in after the loop above went quiet, so that it cannot
    // reach a later reader of this pty.
    while (::read(slaveFd, buffer, sizeof buffer) > 0) {
    }
    ::close(slaveFd);
    return static_cast<double>(bytes) / frameSize * kSecond / static_cast<double>(now - start);
}

std::vector<std::vector<double>> alternateMany(int rounds, const std::vector<std::function<double()>>& contenders) {
    std::vector<std::vector<double>> results(contenders.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            // Rotates by the round number: with 4 contenders, round 5 starts at 5 % 4 = 1. Results
            // go to the contender's own index, so the lists keep the order of contenders.
            std::size_t which = (i + static_cast<std::size_t>(round)) % contenders.size();
            results[which].push_back(contenders[which]());
        }
    }
    return results;
}

PinToOneCpu::PinToOneCpu() {
    cpu_set_t current;
    CPU_ZERO(&current);
    // Pid 0 means the calling thread, here and in the destructor, so the object must be destroyed
    // on the thread that made it. Threads started meanwhile keep the one-CPU set even after the
    // old one is restored.
    if (::sched_getaffinity(0, sizeof current, &current) != 0) return;
    oldSet.assign(reinterpret_cast<unsigned char*>(&current), reinterpret_cast<unsigned char*>(&current) + sizeof current);
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &current)) last = cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (last >= 0 && ::sched_setaffinity(0, sizeof one, &one) == 0) pinned = last;
}

PinToOneCpu::~PinToOneCpu() {
    if (pinned < 0) return;
    cpu_set_t old;
    std::memcpy(&old, oldSet.data(), sizeof old);
    ::sched_setaffinity(0, sizeof old, &old);
}

}  // namespace bench
