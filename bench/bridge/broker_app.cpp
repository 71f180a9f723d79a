/*
 * Measures request throughput over MQTT with two threads that share atomic counters: the caller's,
 * which opens a round or burst, and libmosquitto's, which takes the results. request publishes a
 * tx, its result reaches take through onMessage, and while running is set take sends that device's
 * next request, so a round keeps itself going. The counters only grow, and a measurement subtracts
 * the values read at its start. setPeers must come before waitServed, round and burst.
 */
#include "bridge/broker_app.h"

#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "harness/measure.h"
#include "kit/wait.h"

namespace bench {

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
constexpr int kDrainMs = 10000;

constexpr int kInflight = 10000;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

BrokerApp::BrokerApp(int port, std::string prefix, std::string requestHex, const std::string& clientId)
    : prefix(std::move(prefix)), requestHex(std::move(requestHex)) {
    mosquitto_lib_init();
    // this comes back as self in both callbacks. A broker drops the older of two connections with
    // one client id, so instances alive together need different ids.
    client = mosquitto_new(clientId.c_str(), true, this);
    if (client == nullptr) fail("mosquitto_new failed");
    // As an application that keeps many requests outstanding should: no
    // Nagle delay, and more than libmosquitto's 20 publishes in flight.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(client, kInflight);
    mosquitto_message_callback_set(client, onMessage);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    if (mosquitto_connect(client, "127.0.0.1", port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS) {
        fail("cannot connect to the broker on port " + std::to_string(port));
    }
    mosquitto_loop_start(client);
    // The parameter prefix was moved from in the initializer list, so the member is named through
    // this.
    const std::string pattern = this->prefix + "/+/result";
    if (mosquitto_subscribe(client, nullptr, pattern.c_str(), kQos) != MOSQ_ERR_SUCCESS ||
        !waiting::waitFor([this] { return subscribed.load(); }, 10000)) {
        fail("the broker did not confirm the subscription to " + pattern);
    }
}

BrokerApp::~BrokerApp() {
    // The disconnect lets the network loop end, loop_stop without force waits for its thread, and
    // only then can the client that the callbacks use be destroyed.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
}

bool BrokerApp::waitServed(int timeoutMs) {
    const std::int64_t end = nowNs() + timeoutMs * 1'000'000LL;
    while (nowNs() < end) {
        // A tx published before the bridge has subscribed may reach nobody, so after 500 ms
        // without a result a new one goes out: about 40 tries in 20,000 ms.
        const std::uint64_t before = results.load();
        request(peers.front());
        if (waiting::waitFor([&] { return results.load() > before; }, 500)) return true;
    }
    return false;
}

RoundCount BrokerApp::round(double seconds) {
    const std::uint64_t sentBefore = sent.load();
    const std::uint64_t resultsBefore = results.load();
    const std::uint64_t answeredBefore = answered.load();
    const std::uint64_t otherBefore = other.load();
    // Set before the first publish: a result can arrive while the loop below still runs, and it
    // must release its device's next request.
    running.store(true);
    const std::int64_t start = nowNs();
    for (const std::string& peer : peers) request(peer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running.store(false);
    const std::int64_t end = nowNs();

    RoundCount count;
    // Read before the drain, so that late results do not raise the rate: 30,000 answered in 3 s
    // give 10,000 requests/s.
    count.answered = answered.load() - answeredBefore;
    count.other = other.load() - otherBefore;
    count.rate = static_cast<double>(count.answered) * 1e9 / static_cast<double>(end - start);
    waiting::waitFor([&] { return results.load() - resultsBefore >= sent.load() - sentBefore; }, kDrainMs);
    count.sent = sent.load() - sentBefore;
    count.missing = count.sent - (results.load() - resultsBefore);
    return count;
}

RoundCount BrokerApp::burst(int count) {
    const std::uint64_t resultsBefore = results.load();
    const std::uint64_t answeredBefore = answered.load();
    const std::int64_t start = nowNs();
    // The peers are reused in order: 2,500 requests over 1,000 peers give the first 500 three each
    // and the others two. running is false here, so results release nothing.
    for (int i = 0; i < count; ++i) request(peers[static_cast<std::size_t>(i) % peers.size()]);
    waiting::waitFor([&] { return results.load() - resultsBefore >= static_cast<std::uint64_t>(count); }, 60000);
    RoundCount tally;
    tally.sent = static_cast<std::uint64_t>(count);
    tally.answered = answered.load() - answeredBefore;
    const std::uint64_t came = results.load() - resultsBefore;
    tally.other = came - tally.answered;
    tally.missing = tally.sent > came ? tally.sent - came : 0;
    tally.rate = static_cast<double>(came) * 1e9 / static_cast<double>(nowNs() - start);
    return tally;
}

void BrokerApp::request(const std::string& peer) {
    const std::string topic = prefix + "/" + peer + "/tx";
    const std::string payload = "{\"id\":\"" + std::to_string(nextId++) + "\",\"hex\":\"" + requestHex +
                                "\",\"retries\":3,\"interval\":1}";
    if (mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                          false) != MOSQ_ERR_SUCCESS) {
        fail("mosquitto_publish refused a request");
    }
    ++sent;
}

// On libmosquitto's thread: a result counts, and releases the next request
// to the same device while the round runs.
void BrokerApp::take(const std::string& topic, const std::string& payload) {
    const std::string head = prefix + "/";
    const std::string tail = "/result";
    if (topic.size() <= head.size() + tail.size()) return;
    const std::string peer = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // Parsing without exceptions turns malformed JSON into a discarded value, which is no object
    // and so counts as other.
    const nlohmann::json result = nlohmann::json::parse(payload, nullptr, false);
    const bool isAnswered = result.is_object() && result.value("outcome", "") == "answered";
    ++(isAnswered ? answered : other);
    // Raised after answered or other, so that a waiter woken by results finds the outcome already
    // counted.
    ++results;
    if (running.load()) request(peer);
}

void BrokerApp::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    static_cast<BrokerApp*>(self)->take(message->topic,
                                         std::string(static_cast<const char*>(message->payload),
                                                     static_cast<std::size_t>(message->payloadlen)));
}

void BrokerApp::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    static_cast<BrokerApp*>(self)->subscribed.store(true);
}

}  // namespace bench
