// The strongest raw programs doing each figure's work, the physical limit a
// figure is measured against: blocking system calls, no poll, no control
// messages, no thread hand-off beyond the two ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A thread that answers every datagram with replySize bytes, sent back to
// its sender with one blocking recvfrom and one sendto a datagram.
class BlockingUdpEcho {
public:
    explicit BlockingUdpEcho(int replySize);
    ~BlockingUdpEcho();
    BlockingUdpEcho(const BlockingUdpEcho&) = delete;
    BlockingUdpEcho& operator=(const BlockingUdpEcho&) = delete;
    std::uint16_t port() const { return boundPort; }  // host byte order

private:
    int sock = -1;
    std::uint16_t boundPort = 0;
    int replySize;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// Blocking round trips (sendto, then a blocking recv) for seconds against a
// device at 127.0.0.1:port (host order); answers round trips per second.
double blockingPingPong(std::uint16_t port, int requestSize, double seconds);

// What a raw pty reader does beside acknowledging, each part of the work the
// library's serial path does, at its cheapest: so that a figure shows what
// each part costs on its own.
struct SerialWork {
    // Two log lines of this many bytes a frame (copied, not formatted),
    // written to logPath in blocks of 64 KiB; 0: no log.
    int logLineBytes = 0;
    std::string logPath;
    // The frames of each read handed to an application thread, which takes
    // them one at a time; it is woken once their acknowledgements are written.
    bool deliver = false;
};

// The device end of a pty's slave (opened by its path) that acknowledges
// frames: each blocking read takes what waits, and every whole frameSize-byte
// frame in it is answered by ackSize bytes, the acknowledgements of one read
// in one write; with work, it also does that part of the library's work.
class PtyAckReader {
public:
    PtyAckReader(const std::string& slavePath, int frameSize, int ackSize, SerialWork work = {});
    ~PtyAckReader();
    PtyAckReader(const PtyAckReader&) = delete;
    PtyAckReader& operator=(const PtyAckReader&) = delete;

private:
    void readLoop(int frameSize, int ackSize);
    void logFrames(long frames);

    int fd;
    SerialWork work;
    int logFd = -1;
    std::vector<std::uint8_t> logBlock;
    std::vector<std::uint8_t> logLine;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::thread application;
};

// The pty's own copy rate: one thread writes frameSize-byte frames to the
// master in blocking writes of 64 frames, the caller reads the slave (opened
// by its path) with blocking reads, for seconds. Answers frames per second
// arrived.
double ptyCopyRate(int masterFd, const std::string& slavePath, int frameSize, double seconds);

// Runs the contenders by turns for rounds rounds, the order rotated each
// round (A B C, B C A, ...); answers each one's results in its own list.
std::vector<std::vector<double>> alternateMany(int rounds, const std::vector<std::function<double()>>& contenders);

// Pins the calling thread, and so every thread it starts while pinned, to one
// CPU (the last one it may run on), as taskset -c does for a process;
// restores the old set when it goes.
class PinToOneCpu {
public:
    PinToOneCpu();
    ~PinToOneCpu();
    PinToOneCpu(const PinToOneCpu&) = delete;
    PinToOneCpu& operator=(const PinToOneCpu&) = delete;
    int cpu() const { return pinned; }  // -1: could not pin

private:
    std::vector<unsigned char> oldSet;  // a cpu_set_t's bytes
    int pinned = -1;
};

}  // namespace bench
