// What a user would write instead of the library with standalone asio, the
// way a good engineer would: one io_context thread owns the socket; the
// application posts its requests to it (asio::post), one 100 ms timer
// resends what is unanswered and gives up after the last try; each frame
// received is handed to the application thread through a vector the
// application swaps for its own, and a request is then acknowledged with one
// send_to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A frame handed from the io thread to the application.
struct AsioFrame {
    std::uint8_t data[64];
    int length;
    bool answer;  // an acknowledgement of one of our requests
};

class AsioExchange {
public:
    // Binds a free UDP port on every local address. A device (withApplication)
    // runs an application thread that takes and counts every delivery; a host
    // takes its deliveries in roundTrip. With a logPath, the io thread also
    // writes the copied log lines of each frame received and sent.
    AsioExchange(int ackSize, bool withApplication, const std::string& logPath = {});
    ~AsioExchange();
    AsioExchange(const AsioExchange&) = delete;
    AsioExchange& operator=(const AsioExchange&) = delete;

    std::uint16_t port() const { return boundPort; }  // host byte order
    // One request to 127.0.0.1:port (host order), posted to the io thread,
    // and the wait for its acknowledgement on the application's vector;
    // answers 1 once it came, 0 after a second without it.
    int roundTrip(std::uint16_t port, const std::uint8_t* frame, int length);
    std::uint64_t delivered() const { return deliveries.load(std::memory_order_acquire); }
    bool waitDelivered(std::uint64_t count, int timeoutMs) const;

private:
    struct Io;  // the asio objects, kept out of this header

    // On the io thread: the frame goes into the application's vector, its
    // thread woken if it sleeps.
    void handOver(const std::uint8_t* data, int length, bool answer);
    void runApplication();
    // Waits up to timeoutMs for what the io thread handed over; swaps it in.
    bool takeHandedOver(std::vector<AsioFrame>* into, int timeoutMs);

    std::unique_ptr<Io> io;
    std::uint16_t boundPort = 0;
    std::mutex handOffLock;
    std::condition_variable handedOver;
    std::vector<AsioFrame> incoming;
    bool appSleeping = false;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> deliveries{0};
    std::thread ioThread;
    std::thread application;
};

}  // namespace bench
