/*
 * Turns the messages of one window into copies a test can examine. Waiting and draining both run
 * takeOne, which reads one message, stores its packet's fields and gives the packet back, so
 * deliveries appear only while the owner calls in.
 */
#include "kit/delivery_window.h"

#include <algorithm>
#include <chrono>

namespace mutual::test {

DeliveryWindow::DeliveryWindow(UINT message, Recover recover)
    : window(createMessageWindow()), deliveryMessage(message), recover(std::move(recover)) {}

DeliveryWindow::~DeliveryWindow() {
    // Queued packets get back to their owner only through takeOne, so the queue is emptied while
    // the window still exists.
    drain();
    destroyMessageWindow(window);
}

bool DeliveryWindow::takeOne(int timeoutMs) {
    Message message{};
    if (!getMessage(window, &message, timeoutMs)) {
        return false;
    }
    if (message.message != deliveryMessage) {
        ++otherMessages;
        return true;
    }
    auto* packet = reinterpret_cast<CPacket*>(message.lParam);
    Delivery delivery;
    delivery.kind = message.wParam;
    delivery.bytes.assign(packet->data, packet->data + packet->length);
    delivery.ip = packet->ip;
    delivery.port = packet->port;
    delivery.retries = packet->retries;
    delivery.interval = packet->interval;
    received.push_back(std::move(delivery));
    // Must come after the copying: from this call on the packet is no longer ours to read.
    recover(packet);
    return true;
}

bool DeliveryWindow::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // Cut to whole milliseconds, so 0.9 ms left counts as 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        takeOne(static_cast<int>(left));
    }
    return true;
}

bool DeliveryWindow::waitForCount(std::size_t count, int timeoutMs) {
    return waitUntil([&] { return received.size() >= count; }, timeoutMs);
}

void DeliveryWindow::drain() {
    while (takeOne(0)) {
    }
}

std::size_t DeliveryWindow::count(WPARAM kind) const {
    return static_cast<std::size_t>(
        std::count_if(received.begin(), received.end(), [kind](const Delivery& d) { return d.kind == kind; }));
}

}  // namespace mutual::test
