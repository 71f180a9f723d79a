// An application window for the deliveries of an exchange engine: it copies
// each delivered frame or given-up request and hands the packet straight back
// through the recover function, so a test can count every packet home.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mutual/message_window.h"
#include "mutual/packet.h"

namespace mutual::test {

struct Delivery {
    WPARAM kind = 0;  // 0 a received frame, 1 a request given up
    std::vector<std::uint8_t> bytes;
    std::uint32_t ip = 0;    // network byte order
    std::uint16_t port = 0;  // network byte order, or the COM number
    std::uint8_t retries = 0;
    std::uint8_t interval = 0;
};

class DeliveryWindow {
public:
    using Recover = std::function<void(CPacket*)>;

    // Made on, and to be used from, the calling thread.
    DeliveryWindow(UINT message, Recover recover);
    // Takes and recovers what is still queued, then destroys the window.
    ~DeliveryWindow();
    DeliveryWindow(const DeliveryWindow&) = delete;
    DeliveryWindow& operator=(const DeliveryWindow&) = delete;

    HWND handle() const { return window; }
    UINT message() const { return deliveryMessage; }

    // Takes messages until done() holds or timeoutMs has passed; answers done().
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000);
    // Waits for at least count deliveries in all.
    bool waitForCount(std::size_t count, int timeoutMs = 10000);
    // Takes whatever is queued right now, without waiting.
    void drain();

    const std::vector<Delivery>& deliveries() const { return received; }
    std::size_t count(WPARAM kind) const;
    // Messages of another number than the delivery message.
    std::size_t strangers() const { return otherMessages; }

private:
    bool takeOne(int timeoutMs);

    HWND window;
    UINT deliveryMessage;
    Recover recover;
    std::vector<Delivery> received;
    std::size_t otherMessages = 0;
};

}  // namespace mutual::test
