// The application on the broker's side of a bridge, for the benchmark: it
// keeps one request outstanding per device, published on PREFIX/PEER/tx,
// and each result on PREFIX/PEER/result releases that device's next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace bench {

struct RoundCount {
    double rate = 0;            // answered results per second
    std::uint64_t sent = 0;     // requests published
    std::uint64_t answered = 0;  // within the round
    std::uint64_t other = 0;     // results other than answered, within the round
    std::uint64_t missing = 0;   // requests without a result once the round drained
};

class BrokerApp {
public:
    // Connects to the broker on 127.0.0.1:port as clientId and subscribes to
    // prefix/+/result; throws std::runtime_error when the broker does not
    // take it. Made before the devices' sockets, as libmosquitto's select()
    // takes no descriptor above 1,023.
    BrokerApp(int port, std::string prefix, std::string requestHex, const std::string& clientId);
    ~BrokerApp();
    BrokerApp(const BrokerApp&) = delete;
    BrokerApp& operator=(const BrokerApp&) = delete;

    // Sends single requests to the first peer until one gets its result,
    // which shows the bridge subscribed; false after timeoutMs.
    bool waitServed(int timeoutMs);
    // One request outstanding per peer for seconds, then the wait (up to
    // 10 s) for the results of those still outstanding.
    RoundCount round(double seconds);
    // count requests at once, peer after peer, then the wait (up to 60 s)
    // for every result; rate is results per second from the first publish.
    RoundCount burst(int count);
    void setPeers(std::vector<std::string> names) { peers = std::move(names); }
    std::uint64_t sentInAll() const { return sent.load(); }  // warm-up and probes included

private:
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onSubscribe(mosquitto* client, void* self, int messageId, int count, const int* grantedQos);
    void take(const std::string& topic, const std::string& payload);
    void request(const std::string& peer);

    mosquitto* client = nullptr;
    const std::string prefix;
    std::vector<std::string> peers;
    const std::string requestHex;
    std::atomic<bool> subscribed{false};
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> nextId{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> results{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> other{0};
};

}  // namespace bench
