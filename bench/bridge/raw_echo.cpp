// The broker path alone, for the bridge benchmark: plain libmosquitto, no
// exchange library and no devices. It takes each PREFIX/PEER/tx and
// publishes at once on PREFIX/PEER/result what the bridge publishes for an
// answered request: QoS 1 both ways, the client settings of the bridge
// (persistent session, no Nagle delay, 100 in flight) and a result of the
// same length ({"id","outcome","request","answer","sends","ms"}).
//
//   mutual_bridge_echo PORT PREFIX
//
// Runs until SIGTERM or SIGINT; prints "echo: subscribed" once the broker
// confirmed the subscription.
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kQos = 1;
constexpr int kInflight = 100;  // the bridge's --inflight default
constexpr int kKeepAliveSeconds = 30;
// The acknowledgement of the bench's request, as the bridge shows it.
const std::string kAnswerHex = "08 01 02 00 00 00 87 00";

std::atomic<bool> stopping{false};

struct Echo {
    std::string prefix;
};

// The value of "name":"..." or "name":123 in a flat JSON object, as text;
// the tx the bench publishes have no escapes.
std::string field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    std::size_t at = json.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    if (at < json.size() && json[at] == '"') {
        const std::size_t end = json.find('"', at + 1);
        return end == std::string::npos ? std::string() : json.substr(at, end - at + 1);
    }
    const std::size_t end = json.find_first_of(",}", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void onMessage(mosquitto* client, void*, const mosquitto_message* message) {
    const std::string topic = message->topic;
    const std::string tail = "/tx";
    if (topic.size() <= tail.size() || topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) return;
    const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    const std::string result = "{\"id\":" + field(payload, "id") + ",\"outcome\":\"answered\",\"request\":" +
                               field(payload, "hex") + ",\"answer\":\"" + kAnswerHex + "\",\"sends\":1,\"ms\":1}";
    const std::string resultTopic = topic.substr(0, topic.size() - tail.size()) + "/result";
    mosquitto_publish(client, nullptr, resultTopic.c_str(), static_cast<int>(result.size()), result.data(), kQos,
                      false);
}

void onSubscribe(mosquitto*, void*, int, int, const int*) {
    std::printf("echo: subscribed\n");
    std::fflush(stdout);
}

void onSignal(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mutual_bridge_echo PORT PREFIX\n");
        return 2;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    mosquitto_lib_init();
    Echo echo{argv[2]};
    mosquitto* client = mosquitto_new("mutual-bench-echo", false, &echo);
    if (client == nullptr) return 2;
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(client, kInflight);
    mosquitto_message_callback_set(client, onMessage);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    if (mosquitto_connect(client, "127.0.0.1", std::atoi(argv[1]), kKeepAliveSeconds) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "echo: cannot connect to the broker\n");
        return 2;
    }
    const std::string pattern = echo.prefix + "/+/tx";
    mosquitto_subscribe(client, nullptr, pattern.c_str(), kQos);
    while (!stopping) {
        const int code = mosquitto_loop(client, 100, 1);
        if (code != MOSQ_ERR_SUCCESS && !stopping) {
            std::fprintf(stderr, "echo: %s\n", mosquitto_strerror(code));
            return 1;
        }
    }
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return 0;
}
