// The application side of a CKivMutual for the benchmarks: a message window
// served by a thread of its own that counts and returns every delivery.
#pragma once

#include <atomic>
#include <cstdint>

#include "kit/reliability.h"
#include "kit/udp_peer.h"
#include "mutual/kiv_mutual.h"
#include "mutual/message_window.h"

namespace bench {

constexpr UINT kDeliveryMessage = WM_USER + 1;

using mutual::test::freeUdpPort;  // a UDP port that was free a moment ago (host byte order)

// A Kiv request of length bytes (8 or more) with command type cmd, a terminal
// address and a valid checksum.
void buildKivFrame(std::uint8_t* frame, int length, std::uint8_t cmd);

class KivApp {
public:
    // Starts the exchange object with a window of its own thread; opens UDP
    // on udpPort unless it is 0. Aborts the run when start fails.
    explicit KivApp(std::uint16_t udpPort);
    // Closes the exchange, waits for its thread, returns what is still
    // queued, then ends the window thread.
    ~KivApp();
    KivApp(const KivApp&) = delete;
    KivApp& operator=(const KivApp&) = delete;

    CKivMutual& kiv() { return exchange; }
    std::uint16_t udpPort() const { return port; }  // host byte order
    std::uint64_t delivered() const { return frames.load(std::memory_order_acquire); }
    std::uint64_t givenUp() const { return giveUps.load(std::memory_order_acquire); }
    // Waits until at least count frames were delivered; false on time-out.
    bool waitDelivered(std::uint64_t count, int timeoutMs) const;

private:
    void take(const mutual::Message& message);

    CKivMutual exchange;
    std::uint16_t port;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> giveUps{0};
    mutual::test::DrainedWindow window;  // last: its thread takes messages once the rest is there
};

// The host side, served by the calling thread: sends requests and waits on
// its own window for what comes back.
class KivHost {
public:
    explicit KivHost(std::uint16_t udpPort);
    ~KivHost();  // closes, waits for the engine thread, returns what is queued
    KivHost(const KivHost&) = delete;
    KivHost& operator=(const KivHost&) = delete;

    CKivMutual& kiv() { return exchange; }
    std::uint16_t udpPort() const { return port; }
    // One request to ip:port (network order) and the wait for its answer;
    // answers 1 once the matching response was delivered, 0 on time-out.
    int roundTrip(std::uint32_t ip, std::uint16_t port, std::uint8_t* frame, int length);
    // The next delivery within timeoutMs, returned to the pool; false on
    // time-out. wParam and the packet's command byte are reported.
    bool nextDelivery(int timeoutMs, WPARAM* kind, std::uint8_t* cmd, std::uint32_t* ip = nullptr,
                      std::uint16_t* port = nullptr);

private:
    CKivMutual exchange;
    HWND window;
    std::uint16_t port;
};

// Closes an exchange object and waits (up to 5 s) until its thread ended.
void closeAndWait(CKivMutual& exchange);

}  // namespace bench
