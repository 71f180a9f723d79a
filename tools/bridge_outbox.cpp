/*
 * Hands messages to the MQTT client while a broker has the connection and keeps them in order
 * while none has. One mutex covers the link state, the queue and the map of unconfirmed ids, so
 * connected() empties the queue before a new post can go out ahead of it. A QoS 1 message leaves
 * its callback under the id the client gave it, and confirmed() runs it when that id comes back.
 * attach() must have set the link before anything is published.
 */
#include "bridge_outbox.h"

#include <mosquitto.h>

#include <chrono>
#include <vector>

namespace cli {

bool Outbox::post(const MqttMessage& message, Confirmed confirmed) {
    std::lock_guard<std::mutex> guard(lock);
    Held entry{message, std::move(confirmed)};
    if (up && held.empty()) {
        return publishNow(entry);
    }
    if (held.size() >= capacity) {
        if (overflowedInOutage++ == 0) {
            printer.notice("bridge: no broker has the connection and " + std::to_string(capacity) +
                           " messages wait for one; further frames and results are dropped and counted");
        }
        ++overflowed;
        return false;
    }
    held.push_back(std::move(entry));
    return true;
}

// libmosquitto keeps a QoS 1 message it took until the broker confirms it,
// across reconnects; what it refuses (a topic the protocol forbids, no
// memory) is lost, and said.
bool Outbox::publishNow(Held& entry) {
    int id = 0;
    const int code = link->publish(entry.message, &id);
    if (code != MOSQ_ERR_SUCCESS) {
        ++refused;
        const std::string why = MqttLink::problem(code);
        if (why != lastRefusal) {
            printer.notice("bridge: the MQTT client refused a publish on " + entry.message.topic + ": " + why +
                           "; it is dropped and counted (publish_refused)");
            lastRefusal = why;
        }
        return false;
    }
    ++published;
    if (entry.message.qos > 0) {
        // The lock, held since before the publish, makes confirmed() wait until the id is in the
        // map, however soon the PUBACK comes.
        awaiting[id] = std::move(entry.confirmed);
    } else if (entry.confirmed) {
        // Runs with the lock held, so the callback of a QoS 0 message must not call the outbox:
        // the mutex is not recursive.
        entry.confirmed();
    }
    return true;
}

void Outbox::connected() {
    std::lock_guard<std::mutex> guard(lock);
    up = true;
    const std::size_t waiting = held.size();
    while (!held.empty()) {
        publishNow(held.front());
        held.pop_front();
    }
    if (waiting > 0 || overflowedInOutage > 0) {
        printer.notice("bridge: " + std::to_string(waiting) + " messages that waited for the broker published; " +
                       std::to_string(overflowedInOutage) + " dropped while the queue was full");
    }
    overflowedInOutage = 0;
}

void Outbox::lost() {
    std::lock_guard<std::mutex> guard(lock);
    up = false;
}

void Outbox::confirmed(int messageId) {
    Confirmed then;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = awaiting.find(messageId);
        if (found == awaiting.end()) {
            return;
        }
        then = std::move(found->second);
        awaiting.erase(found);
    }
    settled.notify_all();
    // Runs after the lock is given up, so this callback may post.
    if (then) {
        then();
    }
}

bool Outbox::waitAllConfirmed(int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock);
    return settled.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [this] { return held.empty() && awaiting.empty(); });
}

Outbox::Figures Outbox::figures() {
    std::lock_guard<std::mutex> guard(lock);
    return {published, held.size(), awaiting.size(), overflowed, refused, up};
}

}  // namespace cli
