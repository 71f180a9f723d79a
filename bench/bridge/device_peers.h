// Simulated Kiv devices for the bridge benchmark: one UDP socket per device
// on 127.0.0.1, all served by one thread, each request acknowledged at once
// from the socket it reached, as a terminal does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class DevicePeers {
public:
    // Binds count sockets on free ports. Aborts the run on failure.
    explicit DevicePeers(int count);
    ~DevicePeers();
    DevicePeers(const DevicePeers&) = delete;
    DevicePeers& operator=(const DevicePeers&) = delete;

    int count() const { return static_cast<int>(ports.size()); }
    std::uint16_t port(int peer) const { return ports[static_cast<std::size_t>(peer)]; }  // host byte order
    // "127.0.0.1:PORT", the peer's name in the bridge's topics.
    std::string name(int peer) const;
    std::uint64_t acknowledged() const { return acks.load(std::memory_order_relaxed); }

private:
    void serve();
    void answerAll(int fd);

    std::vector<int> sockets;
    std::vector<std::uint16_t> ports;
    int poller = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> acks{0};
    std::thread worker;
};

}  // namespace bench
