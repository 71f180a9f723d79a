#include "mqtt_link.h"

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "usage_error.h"

namespace cli {

namespace {

constexpr int kFirstReconnectDelayS = 1;
constexpr int kLongestReconnectDelayS = 30;

// libmosquitto's process-wide set-up, once for the program's life.
void initLibrary() {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

// libmosquitto's words, as a part of the tool's sentence: "the connection
// was lost", without a capital or a full stop.
std::string problem(int code) {
    std::string text = mosquitto_strerror(code);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace

// The one message publishAndWait waits for.
struct MqttLink::Acks {
    std::mutex lock;
    std::condition_variable changed;
    int awaited = -1;
    bool arrived = false;
};

MqttLink::MqttLink(const MqttSettings& settings, MqttCallbacks callbacks)
    : settings(settings), callbacks(std::move(callbacks)), acks(new Acks) {
    initLibrary();
    client = mosquitto_new(settings.clientId.c_str(), true, this);
    if (client == nullptr) {
        delete acks;
        throw UsageError("cannot make an MQTT client for id '" + settings.clientId + "'");
    }
    auto fail = [this](const std::string& what) {
        mosquitto_destroy(client);
        delete acks;
        throw UsageError(what);
    };
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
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
        const int code = mosquitto_will_set(client, settings.willTopic.c_str(),
                                            static_cast<int>(settings.willPayload.size()),
                                            settings.willPayload.data(), 1, true);
        if (code != MOSQ_ERR_SUCCESS) {
            fail("cannot set the will on " + settings.willTopic + ": " + problem(code));
        }
    }
    mosquitto_reconnect_delay_set(client, kFirstReconnectDelayS, kLongestReconnectDelayS, true);
    mosquitto_connect_callback_set(client, &MqttLink::onConnect);
    mosquitto_disconnect_callback_set(client, &MqttLink::onDisconnect);
    mosquitto_message_callback_set(client, &MqttLink::onMessage);
    mosquitto_publish_callback_set(client, &MqttLink::onPublish);
    mosquitto_subscribe_callback_set(client, &MqttLink::onSubscribe);
}

MqttLink::~MqttLink() {
    stop();
    mosquitto_destroy(client);
    delete acks;
}

void MqttLink::start() {
    // A broker that is not up yet is no error: the thread keeps trying.
    const int code = mosquitto_connect_async(client, settings.host.c_str(), settings.port, settings.keepAliveSeconds);
    if (code == MOSQ_ERR_INVAL) {
        throw UsageError("bad --mqtt " + settings.host + ":" + std::to_string(settings.port));
    }
    const int started = mosquitto_loop_start(client);
    if (started != MOSQ_ERR_SUCCESS) {
        throw UsageError("the MQTT client's thread did not start: " + problem(started));
    }
    running = true;
}

bool MqttLink::subscribe(const std::string& pattern, int qos) {
    return mosquitto_subscribe(client, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

bool MqttLink::publish(const MqttMessage& message) {
    return mosquitto_publish(client, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                             message.payload.data(), message.qos, message.retain) == MOSQ_ERR_SUCCESS;
}

bool MqttLink::publishAndWait(const MqttMessage& message, int timeoutMs) {
    int id = 0;
    std::unique_lock<std::mutex> guard(acks->lock);
    if (mosquitto_publish(client, &id, message.topic.c_str(), static_cast<int>(message.payload.size()),
                          message.payload.data(), message.qos, message.retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    acks->awaited = id;  // the lock keeps its PUBACK from being missed
    acks->arrived = false;
    const bool arrived =
        acks->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return acks->arrived; });
    acks->awaited = -1;
    return arrived;
}

void MqttLink::stop() {
    if (running) {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        running = false;
    }
}

void MqttLink::onConnect(mosquitto*, void* self, int code) {
    MqttLink& link = *static_cast<MqttLink*>(self);
    if (code != 0) {
        if (link.callbacks.lost) {
            link.callbacks.lost(std::string("the broker refused the connection: ") + mosquitto_connack_string(code));
        }
        return;
    }
    if (link.callbacks.connected) {
        link.callbacks.connected();
    }
}

void MqttLink::onDisconnect(mosquitto*, void* self, int code) {
    MqttLink& link = *static_cast<MqttLink*>(self);
    if (code != 0 && link.callbacks.lost) {
        link.callbacks.lost(code == MOSQ_ERR_CONN_LOST ? std::string("the connection to the broker was lost")
                                                       : "the connection to the broker ended: " + problem(code));
    }
}

void MqttLink::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    MqttLink& link = *static_cast<MqttLink*>(self);
    if (link.callbacks.received) {
        MqttMessage received;
        received.topic = message->topic;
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
    Acks& acks = *static_cast<MqttLink*>(self)->acks;
    {
        std::lock_guard<std::mutex> guard(acks.lock);
        if (messageId != acks.awaited) {
            return;
        }
        acks.arrived = true;
    }
    acks.changed.notify_all();
}

}  // namespace cli
