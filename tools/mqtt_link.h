// The bridge's MQTT client: a thin face over libmosquitto, which speaks the
// protocol, keeps the connection alive and reconnects with backoff on its
// own network thread. What the broker sends, and the connection coming and
// going, reach the caller through callbacks on that thread.
#pragma once

#include <functional>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace cli {

struct MqttSettings {
    std::string host;
    int port = 1883;
    std::string clientId;
    std::string username;  // "" connects without
    std::string password;  // never shown anywhere
    std::string tlsCa;     // a CA certificate file: TLS, with the broker's certificate checked
    std::string willTopic;
    std::string willPayload;  // retained, QoS 1
    int keepAliveSeconds = 10;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
};

struct MqttCallbacks {
    std::function<void()> connected;                      // the broker took the connection
    std::function<void()> subscribed;                     // the broker confirmed a subscription
    std::function<void(const std::string& why)> lost;     // refused, or gone after it was up
    std::function<void(const MqttMessage& message)> received;
};

class MqttLink {
public:
    // Throws UsageError for settings libmosquitto refuses (a TLS file, ...).
    MqttLink(const MqttSettings& settings, MqttCallbacks callbacks);
    // Stops the network thread and frees the client.
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Starts the network thread, which connects and, whenever the
    // connection goes, reconnects after 1, 2, 4 ... up to 30 s.
    void start();
    // Both answer false when libmosquitto did not take the request.
    bool subscribe(const std::string& pattern, int qos);
    bool publish(const MqttMessage& message);
    // Publishes and waits up to timeoutMs until the broker has the message
    // (its PUBACK for QoS 1); false when it did not come in time.
    bool publishAndWait(const MqttMessage& message, int timeoutMs);
    // A clean disconnect (the broker sends no will) and the thread's end.
    void stop();

private:
    static void onConnect(mosquitto* client, void* self, int code);
    static void onDisconnect(mosquitto* client, void* self, int code);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto* client, void* self, int messageId);
    static void onSubscribe(mosquitto* client, void* self, int messageId, int count, const int* grantedQos);

    mosquitto* client = nullptr;
    MqttSettings settings;
    MqttCallbacks callbacks;
    bool running = false;
    struct Acks;
    Acks* acks = nullptr;
};

}  // namespace cli
