// The raw event loop a user would write for a device that answers many
// peers: one thread, epoll_wait on a non-blocking socket, every waiting
// datagram read with recvmmsg (64 at a time) and the acknowledgements of each
// batch sent together with one sendmmsg. No delivery to an application
// thread: the floor of an acknowledging event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

class EpollDevice {
public:
    // Answers every datagram of 8 bytes or more with ackSize bytes; with a
    // logPath, also writes the copied log lines of each frame (CopiedLog).
    explicit EpollDevice(int ackSize, const std::string& logPath = {});
    ~EpollDevice();
    EpollDevice(const EpollDevice&) = delete;
    EpollDevice& operator=(const EpollDevice&) = delete;
    std::uint16_t port() const { return boundPort; }  // host byte order

private:
    void loop(const std::string& logPath);

    int sock = -1;
    int poller = -1;
    std::uint16_t boundPort = 0;
    int ackSize;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

}  // namespace bench
