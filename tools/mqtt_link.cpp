/*
 * Keeps one MQTT connection going through libmosquitto, moving along a list of brokers. start()
 * launches a thread for run(), which calls serve() for one broker at a time and pause() between
 * attempts. serve() drives mosquitto_loop, and from inside that call the static handlers turn
 * libmosquitto's events into the caller's callbacks. They report back to serve() through up and
 * refusal, and to publishAndWait() through awaited and arrived, which the lock guards. The thread
 * must have ended before the client is freed, which is why the destructor stops first.
 */
#include "mqtt_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "usage_error.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstBackoffMs = 250;
// The longest that one mosquitto_loop call waits for traffic, and so roughly how late serve() may
// notice stopping or a passed deadline.
constexpr int kLoopSliceMs = 100;

// libmosquitto's process-wide set-up, once for the program's life.
void initLibrary() {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

}  // namespace

// libmosquitto's words, as a part of the tool's sentence ("the connection
// was lost"), without a capital or a full stop; the system's reason beside
// an error of the system.
std::string MqttLink::problem(int code) {
    std::string text = mosquitto_strerror(code);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    // Lowers a leading capital only when no second capital follows: "The connection" becomes "the
    // connection", while a text that opens with an abbreviation such as "TLS" keeps it.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    if (code == MOSQ_ERR_ERRNO) {
        text += std::string(" (") + std::strerror(errno) + ")";
    }
    return text;
}

MqttLink::MqttLink(const MqttSettings& settings, MqttCallbacks callbacks)
    : settings(settings), callbacks(std::move(callbacks)) {
    initLibrary();
    client = mosquitto_new(settings.clientId.c_str(), settings.cleanSession, this);
    if (client == nullptr) {
        throw UsageError("cannot make an MQTT client for id '" + settings.clientId + "'");
    }
    // No destructor runs for an object whose constructor throws, so the client has to be freed
    // here before the exception leaves.
    auto fail = [this](const std::string& what) {
        mosquitto_destroy(client);
        throw UsageError(what);
    };
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small messages each waited for by someone: Nagle's delay only adds latency.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(client, static_cast<unsigned>(settings.inflight));
    // The network loop runs on a thread that libmosquitto did not start itself, so it must be told
    // that other threads call into the same client.
    mosquitto_threaded_set(client, true);
    if (!settings.username.empty()) {
        const int code = mosquitto_username_pw_set(client, settings.username.c_str(),
                                                   settings.password.empty() ? nullptr : settings.password.c_str());
        if (code != MOSQ_ERR_SUCCESS) {
            fail("the MQTT client does not take the user name: " + problem(code));
        }
    }
    if (!settings.tlsCa.empty()) {
        const int code = mosquitto_tls_set(client, settings.tlsCa.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            fail("cannot use --tls-ca " + settings.tlsCa + ": " + problem(code));
        }
    }
    if (!settings.willTopic.empty()) {
        // The will travels in the CONNECT packet, so it has to be set before start(). The last two
        // arguments are its QoS, 1, and the retain flag.
        const int code = mosquitto_will_set(client, settings.willTopic.c_str(),
                                            static_cast<int>(settings.willPayload.size()),
                                            settings.willPayload.data(), 1, true);
        if (code != MOSQ_ERR_SUCCESS) {
            fail("cannot set the will on " + settings.willTopic + ": " + problem(code));
        }
    }
    mosquitto_connect_callback_set(client, &MqttLink::onConnect);
    mosquitto_message_callback_set(client, &MqttLink::onMessage);
    mosquitto_publish_callback_set(client, &MqttLink::onPublish);
    mosquitto_subscribe_callback_set(client, &MqttLink::onSubscribe);
}

MqttLink::~MqttLink() {
    stop();
    mosquitto_destroy(client);
}

void MqttLink::start() {
    stopping = false;
    thread = std::thread([this] { run(); });
}

// Each broker in turn, from the first: a connection that goes, or an attempt
// that fails, moves on to the next after a pause that doubles up to the
// longest backoff while no broker takes us, and starts short again once one
// did.
void MqttLink::run() {
    // The broker list must hold at least one entry: the indexing and the modulus below both rely
    // on it.
    std::size_t index = 0;
    int backoffMs = kFirstBackoffMs;
    while (!stopping) {
        current = index;
        const BrokerAddress& broker = settings.brokers[index];
        std::string why;
        const bool wasUp = serve(broker, &why);
        // A stop that was asked for is no loss, so the callback is not called for it.
        if (stopping) {
            break;
        }
        if (callbacks.lost) {
            callbacks.lost(broker, why, wasUp);
        }
        index = (index + 1) % settings.brokers.size();
        // With the default longest backoff of 2000, failures in a row from the start pause for
        // 500, 1000, 2000 and again 2000 ms. A connection that had been up pauses for 250 and puts
        // the doubling back to its start.
        backoffMs = wasUp ? kFirstBackoffMs : std::min(backoffMs * 2, settings.longestBackoffMs);
        pause(wasUp ? kFirstBackoffMs : backoffMs);
    }
}

// One connection to one broker, served until it goes or we stop. Answers
// whether the broker took it; why says how it ended.
bool MqttLink::serve(const BrokerAddress& broker, std::string* why) {
    // Both are cleared before connecting, or the answer of the previous broker would be taken for
    // this one's.
    up = false;
    refusal = 0;
    // Success here only means that the attempt has begun. The broker's answer arrives in
    // onConnect(), called from within mosquitto_loop below, which sets either up or refusal.
    int code = mosquitto_connect_async(client, broker.host.c_str(), broker.port, settings.keepAliveSeconds);
    if (code != MOSQ_ERR_SUCCESS) {
        *why = code == MOSQ_ERR_EAI ? "cannot resolve the name " + broker.host
                                    : "cannot connect to " + broker.label() + ": " + problem(code);
        return false;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.connectTimeoutMs);
    while (!stopping) {
        code = mosquitto_loop(client, kLoopSliceMs, 1);
        if (code != MOSQ_ERR_SUCCESS) {
            break;
        }
        // The deadline covers only the wait for the broker's answer: once it has accepted or
        // refused, the loop runs on until mosquitto_loop reports an error or stopping is set. The
        // default of 5000 ms reads as "5 s".
        if (!up && refusal == 0 && Clock::now() >= deadline) {
            *why = "the broker at " + broker.label() + " did not answer in " +
                   std::to_string(settings.connectTimeoutMs / 1000) + " s";
            mosquitto_disconnect(client);
            return false;
        }
    }
    // Takes the old value and marks the link as down in one step, so that publishAndWait() gives
    // up at once from here on.
    const bool wasUp = up.exchange(false);
    // Refusal is asked first, because up stays false after one and the last branch would otherwise
    // report it as a failure to connect.
    if (refusal != 0) {
        *why = "the broker at " + broker.label() + " refused the connection: " + mosquitto_connack_string(refusal);
    } else if (wasUp) {
        *why = code == MOSQ_ERR_CONN_LOST ? "the connection to the broker at " + broker.label() + " was lost"
                                          : "the connection to the broker at " + broker.label() + " ended: " +
                                                problem(code);
    } else {
        *why = "cannot connect to " + broker.label() + ": " + problem(code);
    }
    return wasUp;
}

void MqttLink::pause(int milliseconds) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate lets stop() cut the pause short, and sends a wake-up meant for a PUBACK back
    // to waiting.
    changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return stopping.load(); });
}

// True means only that libmosquitto took the request; the broker's answer comes later through the
// subscribed callback.
bool MqttLink::subscribe(const std::string& pattern, int qos) {
    return mosquitto_subscribe(client, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

int MqttLink::publish(const MqttMessage& message, int* messageId) {
    int id = 0;
    int code = mosquitto_publish(client, &id, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                 message.payload.data(), message.qos, message.retain);
    // A QoS 1 message is kept by libmosquitto and sent once the connection
    // is back; only QoS 0 is lost with it.
    if (code == MOSQ_ERR_NO_CONN && message.qos > 0) {
        code = MOSQ_ERR_SUCCESS;
    }
    if (messageId != nullptr) {
        *messageId = id;
    }
    return code;
}

// Not for use inside a callback: those run on the network thread, which alone can read the PUBACK,
// so the wait would last its full time. There is one awaited id, so one caller at a time may wait
// here.
bool MqttLink::publishAndWait(const MqttMessage& message, int timeoutMs) {
    if (!up) {
        return false;
    }
    std::unique_lock<std::mutex> guard(lock);
    int id = 0;
    if (publish(message, &id) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    awaited = id;  // the lock keeps its PUBACK from being missed
    arrived = false;
    const bool came = changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return arrived; });
    // Back to an id that no message carries, so a PUBACK that comes after the timeout is ignored.
    awaited = -1;
    return came;
}

// A second call returns at once, since the thread is no longer joinable after the first. It must
// not be called from a callback, where the thread would be joining itself.
void MqttLink::stop() {
    if (!thread.joinable()) {
        return;
    }
    {
        // Setting the flag under the lock closes the gap in pause() between testing the predicate
        // and falling asleep, in which the notification would be missed.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    mosquitto_disconnect(client);
    thread.join();
}

void MqttLink::onConnect(mosquitto*, void* self, int code) {
    MqttLink& link = *static_cast<MqttLink*>(self);
    if (code != 0) {
        link.refusal = code;
        return;
    }
    // Set before the callback, so that whatever the callback sets going already finds the link up.
    link.up = true;
    if (link.callbacks.connected) {
        link.callbacks.connected(link.settings.brokers[link.current]);
    }
}

void MqttLink::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    MqttLink& link = *static_cast<MqttLink*>(self);
    if (link.callbacks.received) {
        MqttMessage received;
        received.topic = message->topic;
        // Copied by length, since a payload may contain zero bytes and libmosquitto frees the
        // message once this handler returns.
        received.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
        received.qos = message->qos;
        received.retain = message->retain;
        link.callbacks.received(received);
    }
}

void MqttLink::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    MqttLink& link = *static_cast<MqttLink*>(self);
    if (link.callbacks.subscribed) {
        link.callbacks.subscribed();
    }
}

void MqttLink::onPublish(mosquitto*, void* self, int messageId) {
    MqttLink& link = *static_cast<MqttLink*>(self);
    // Called before the lock is taken, so that the callback may itself use code that needs it.
    if (link.callbacks.published) {
        link.callbacks.published(messageId);
    }
    {
        std::lock_guard<std::mutex> guard(link.lock);
        if (messageId != link.awaited) {
            return;
        }
        link.arrived = true;
    }
    link.changed.notify_all();
}

}  // namespace cli
