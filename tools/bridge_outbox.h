// What the bridge publishes, in the order it was made. While no broker
// takes the connection, messages wait here up to a bound; what does not fit
// is counted and said, and never published. A message may carry what to do
// once the broker confirmed it (its PUBACK), so that a device's request is
// acknowledged only when the broker has it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "mqtt_link.h"
#include "printer.h"

namespace cli {

class Outbox {
public:
    using Confirmed = std::function<void()>;

    Outbox(std::size_t capacity, Printer& printer) : capacity(capacity), printer(printer) {}
    void attach(MqttLink* mqtt) { link = mqtt; }

    // False when the message was dropped: the queue for an absent broker is
    // full, or libmosquitto refused it (counted, and said once a spell).
    bool post(const MqttMessage& message, Confirmed confirmed = {});
    // On the MQTT thread: the broker took the connection; what waited goes.
    void connected();
    void lost();
    // On the MQTT thread: the broker has message messageId.
    void confirmed(int messageId);
    // Waits up to timeoutMs until nothing waits and every QoS 1 message is
    // confirmed; answers whether that came.
    bool waitAllConfirmed(int timeoutMs);

    struct Figures {
        std::uint64_t published;
        std::uint64_t waiting;
        std::uint64_t unconfirmed;
        std::uint64_t overflowed;
        std::uint64_t refused;
        bool connected;
    };
    Figures figures();

private:
    struct Held {
        MqttMessage message;
        Confirmed confirmed;
    };
    bool publishNow(Held& held);  // under lock

    std::mutex lock;
    std::condition_variable settled;
    const std::size_t capacity;
    Printer& printer;
    MqttLink* link = nullptr;
    bool up = false;
    std::deque<Held> held;
    std::map<int, Confirmed> awaiting;  // by message id: published, PUBACK not yet come
    std::uint64_t published = 0;
    std::uint64_t overflowed = 0;
    std::uint64_t overflowedInOutage = 0;
    std::uint64_t refused = 0;
    std::string lastRefusal;
};

}  // namespace cli
