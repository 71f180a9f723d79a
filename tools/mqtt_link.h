// The bridge's MQTT client: a thin face over libmosquitto, which speaks the
// protocol, on a network thread of our own that connects to the first
// broker of a list, keeps the connection alive, and on loss or refusal goes
// on to the next one after a short backoff. What the broker sends, its
// acknowledgements and the connection coming and going reach the caller
// through callbacks on that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace cli {

struct BrokerAddress {
    std::string host;
    int port = 1883;
    std::string label() const { return host + ":" + std::to_string(port); }
};

struct MqttSettings {
    std::vector<BrokerAddress> brokers;  // tried in turn, from the first
    std::string clientId;
    bool cleanSession = false;  // false: the broker keeps the session (and QoS 1 messages) while we are away
    std::string username;       // "" connects without
    std::string password;       // never shown anywhere
    std::string tlsCa;          // a CA certificate file: TLS, with the broker's certificate checked
    std::string willTopic;
    std::string willPayload;  // retained, QoS 1
    int keepAliveSeconds = 10;
    int inflight = 100;  // QoS 1 publishes awaiting their PUBACK; further ones wait in libmosquitto
    int connectTimeoutMs = 5000;
    int longestBackoffMs = 2000;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
};

struct MqttCallbacks {
    std::function<void(const BrokerAddress& broker)> connected;  // the broker took the connection
    std::function<void()> subscribed;                            // the broker confirmed a subscription
    // A connection that was up went; or an attempt failed (nothing listens,
    // the name does not resolve, the broker refused or did not answer).
    std::function<void(const BrokerAddress& broker, const std::string& why, bool wasUp)> lost;
    std::function<void(const MqttMessage& message)> received;
    std::function<void(int messageId)> published;  // the broker has it (PUBACK)
};

class MqttLink {
public:
    // Throws UsageError for settings libmosquitto refuses (a TLS file, ...).
    MqttLink(const MqttSettings& settings, MqttCallbacks callbacks);
    // Stops the network thread and frees the client.
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Starts the network thread.
    void start();
    // MOSQ_ERR_SUCCESS (0) when libmosquitto took the message, which for
    // QoS 1 means it will reach the broker, resent across reconnects;
    // *messageId is then the id its PUBACK will carry. Else libmosquitto's
    // error.
    int publish(const MqttMessage& message, int* messageId = nullptr);
    bool subscribe(const std::string& pattern, int qos);
    // Publishes and waits up to timeoutMs until the broker has the message
    // (its PUBACK for QoS 1); false when it did not come in time.
    bool publishAndWait(const MqttMessage& message, int timeoutMs);
    // A clean disconnect (the broker sends no will) and the thread's end.
    void stop();
    static std::string problem(int code);

private:
    void run();
    bool serve(const BrokerAddress& broker, std::string* why);
    void pause(int milliseconds);
    static void onConnect(mosquitto* client, void* self, int code);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto* client, void* self, int messageId);
    static void onSubscribe(mosquitto* client, void* self, int messageId, int count, const int* grantedQos);

    mosquitto* client = nullptr;
    MqttSettings settings;
    MqttCallbacks callbacks;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};  // the broker accepted this connection
    std::atomic<std::size_t> current{0};  // the broker tried or served now
    std::atomic<int> refusal{0};  // the CONNACK's code when it refused
    std::mutex lock;
    std::condition_variable changed;  // under lock: stopping, the awaited PUBACK
    int awaited = -1;
    bool arrived = false;
};

}  // namespace cli
