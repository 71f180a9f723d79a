// mutual bridge: one engine on UDP and/or a serial line, and an MQTT broker
// on the other side. Every frame the engine delivers goes to PREFIX/PEER/rx,
// requests published on PREFIX/PEER/tx go to the device, and their outcomes
// to PREFIX/PEER/result; PREFIX/bridge/ID/status says online (retained,
// offline as the will) and PREFIX/bridge/ID/stats carries the counters.
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "host.h"
#include "mqtt_link.h"
#include "mutual/metrics.h"
#include "options.h"
#include "os.h"
#include "send_checks.h"
#include "usage_error.h"
#include "watch.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLookMs = 100;
constexpr int kExpireEveryMs = 500;
constexpr int kOfflineWaitMs = 2000;
// A request that is neither answered nor given up this long after the
// engine's own give-up is reported as no_answer and forgotten.
constexpr int kGraceMs = 3000;

struct BridgeOptions {
    LinkOptions link;
    OutputOptions output;
    std::string mqtt;
    int udpPort = 0;
    std::string prefix = "mutual";
    std::string clientId;
    std::string username;
    std::string passwordFile;
    std::string tlsCa;
    int queue = 10000;
    int statsSeconds = 10;
    WatchOptions watch;
};

std::string randomClientId() {
    std::random_device seed;
    char text[32];
    std::snprintf(text, sizeof text, "mutual-bridge-%06x", static_cast<unsigned>(seed() & 0xFFFFFF));
    return text;
}

// The first line of the file, without its line end. The text is a secret:
// no message says it.
std::string readPassword(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string password;
    if (!file || !std::getline(file, password)) {
        throw UsageError("cannot read the password file " + path);
    }
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
        password.pop_back();
    }
    if (password.empty()) {
        throw UsageError("the password file " + path + " starts with an empty line");
    }
    return password;
}

// "HOST:PORT", or HOST alone for port 1883.
void parseBroker(const std::string& text, MqttSettings& settings) {
    const std::size_t colon = text.rfind(':');
    settings.host = text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = text.substr(colon + 1);
        if (!wholeNumber(1, 65535)(port).empty() || port.empty()) {
            throw UsageError("bad --mqtt '" + text + "': expected HOST:PORT");
        }
        settings.port = std::stoi(port);
    }
    if (settings.host.empty()) {
        throw UsageError("bad --mqtt '" + text + "': expected HOST:PORT");
    }
}

// Messages for the broker, in the order they were made. While the broker is
// away they wait here, up to capacity; what does not fit is counted and
// said, and published never.
class Outbox {
public:
    Outbox(std::size_t capacity, Printer& printer) : capacity(capacity), printer(printer) {}
    void attach(MqttLink* mqtt) { link = mqtt; }

    void post(const MqttMessage& message) {
        std::lock_guard<std::mutex> guard(lock);
        if (up && held.empty() && link->publish(message)) {
            ++published;
            return;
        }
        if (held.size() >= capacity) {
            if (overflowedInOutage++ == 0) {
                printer.notice("bridge: the broker is away and " + std::to_string(capacity) +
                               " messages wait for it; further frames and results are dropped and counted");
            }
            ++overflowed;
            return;
        }
        held.push_back(message);
    }

    // On the MQTT thread, once the broker took the connection.
    void connected() {
        std::lock_guard<std::mutex> guard(lock);
        up = true;
        const std::size_t waiting = held.size();
        while (!held.empty() && link->publish(held.front())) {
            held.pop_front();
            ++published;
        }
        if (waiting > 0 || overflowedInOutage > 0) {
            printer.notice("bridge: " + std::to_string(waiting - held.size()) +
                           " messages that waited for the broker published; " +
                           std::to_string(overflowedInOutage) + " dropped while the queue was full");
        }
        overflowedInOutage = 0;
    }
    void lost() {
        std::lock_guard<std::mutex> guard(lock);
        up = false;
    }

    struct Figures {
        std::uint64_t published;
        std::uint64_t waiting;
        std::uint64_t overflowed;
        bool connected;
    };
    Figures figures() {
        std::lock_guard<std::mutex> guard(lock);
        return {published, held.size(), overflowed, up};
    }

private:
    std::mutex lock;
    const std::size_t capacity;
    Printer& printer;
    MqttLink* link = nullptr;
    bool up = false;
    std::deque<MqttMessage> held;
    std::uint64_t published = 0;
    std::uint64_t overflowed = 0;
    std::uint64_t overflowedInOutage = 0;
};

// A request from tx on its way: the engine answers it or gives it up.
struct Pending {
    std::optional<json::Object> id;
    Frame request;
    std::string peerName;
    Clock::time_point start;
    Clock::time_point deadline;
    int sends = 1;
};

class Bridge {
public:
    Bridge(Host& host, Outbox& outbox, Printer& printer, std::string prefix, std::optional<SerialTarget> serial)
        : host(host), outbox(outbox), printer(printer), prefix(std::move(prefix)), serial(std::move(serial)) {}

    std::string txPattern() const { return prefix + "/+/tx"; }

    // On the MQTT thread: a request for a device, checked as `mutual send`
    // checks its frames; what does not pass is answered with "rejected".
    void onTx(const MqttMessage& message) {
        const std::string head = prefix + "/";
        const std::string tail = "/tx";
        if (message.topic.size() <= head.size() + tail.size() || message.topic.compare(0, head.size(), head) != 0) {
            return;
        }
        const std::string peerName =
            message.topic.substr(head.size(), message.topic.size() - head.size() - tail.size());
        json::Result result;
        const json::Object payload = json::Object::parse(message.payload, nullptr, false);
        if (payload.is_object() && payload.contains("id")) {
            result.id = payload["id"];
        }
        try {
            submit(payload, peerName, result);
        } catch (const UsageError& error) {
            result.outcome = "rejected";
            result.reason = error.what();
            publishResult(peerName, result);
        }
    }

    // On the main thread: a frame a device sent, or a request given up.
    void onDelivery(const Delivery& delivery) {
        const std::string peerName = nameOf(delivery.from);
        if (!delivery.givenUp) {
            const json::Object received = json::receivedObject(stampNow(printer.style().utc).iso,
                                                               host.placeOf(delivery.from), host.frameProtocol(),
                                                               delivery.bytes);
            outbox.post({prefix + "/" + peerName + "/rx", json::line(received), 1, false});
            ++framesPublished;
        }
        std::optional<Pending> done = take(delivery);
        if (done) {
            json::Result result;
            result.outcome = delivery.givenUp ? "given_up" : "answered";
            if (!delivery.givenUp) {
                result.answer = delivery.bytes;
            }
            finish(*done, result);
        }
    }

    // On an engine thread.
    void onResend(Peer peer, const Frame& bytes, int attempt) {
        std::lock_guard<std::mutex> guard(lock);
        for (Pending& request : pending[keyOf(peer)]) {
            if (request.request == bytes) {
                request.sends = attempt;
                return;
            }
        }
    }

    // Requests the engine never ended (it should), reported as no_answer.
    void expire() {
        std::vector<Pending> lapsed;
        {
            std::lock_guard<std::mutex> guard(lock);
            const Clock::time_point now = Clock::now();
            for (auto& [key, queue] : pending) {
                while (!queue.empty() && queue.front().deadline <= now) {
                    lapsed.push_back(queue.front());
                    queue.pop_front();
                }
            }
        }
        for (Pending& request : lapsed) {
            json::Result result;
            result.outcome = "no_answer";
            finish(request, result);
        }
    }

    json::Object figures() const {
        json::Object object;
        object["frames_published"] = framesPublished.load();
        object["results"] = results.load();
        return object;
    }

private:
    void submit(const json::Object& payload, const std::string& peerName, json::Result& result) {
        if (payload.is_discarded()) {
            throw UsageError("the payload is not JSON");
        }
        if (!payload.is_object()) {
            throw UsageError("the payload is not a JSON object");
        }
        if (!payload.contains("hex") || !payload["hex"].is_string()) {
            throw UsageError("the payload has no \"hex\" text: the frame to send in hex");
        }
        const int retries = numberField(payload, "retries", 3);
        const int interval = numberField(payload, "interval", 1);
        const Peer peer = peerOf(peerName);
        Frame frame = parseHexFrame(payload["hex"].get<std::string>());
        result.request = frame;
        const FrameProtocol& protocol = host.frameProtocol();
        prepareFrameToSend(frame, protocol, SendRules{});
        refuseStormType(frame, protocol, SendRules{});
        result.request = frame;

        const bool expectsAnswer = retries > 0 && protocol.isRequest(protocol.cmdType(frame.data()));
        const RequestOptions options{retries, interval};
        if (expectsAnswer) {
            Pending request{result.id, frame, peerName, Clock::now(), {}, 1};
            const int spanMs = std::max(interval * 1000, 100);
            request.deadline = request.start + std::chrono::milliseconds((retries + 1) * spanMs + kGraceMs);
            std::lock_guard<std::mutex> guard(lock);
            pending[keyOf(peer)].push_back(request);
        }
        host.submit(frame, peer, options, !expectsAnswer);
        if (!expectsAnswer) {
            result.outcome = "sent";
            result.sends = 1;
            publishResult(peerName, result);
        }
    }

    static int numberField(const json::Object& payload, const char* name, int fallback) {
        if (!payload.contains(name)) {
            return fallback;
        }
        const json::Object& value = payload[name];
        if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 255) {
            throw UsageError(std::string("\"") + name + "\" must be a whole number from 0 to 255");
        }
        return value.get<int>();
    }

    // The device a topic names: IPv4:PORT, or the serial line.
    Peer peerOf(const std::string& peerName) const {
        if (serial && peerName == serialName()) {
            return Peer{0, static_cast<std::uint16_t>(serial->comNumber)};
        }
        const UdpPeer udp = parseUdpPeer(peerName);
        checkTarget(udp, peerName, SendRules{});
        return Peer{udp.ip, udp.port};
    }

    // The serial line in a topic: COMn, or the device's file name (a topic
    // level holds no '/').
    std::string serialName() const {
        const std::string& label = serial->label;
        const std::size_t slash = label.rfind('/');
        return slash == std::string::npos ? label : label.substr(slash + 1);
    }

    std::string nameOf(Peer peer) const {
        return peer.ip == 0 && serial ? serialName() : host.peerLabel(peer);
    }

    static std::uint64_t keyOf(Peer peer) { return (std::uint64_t{peer.ip} << 16) | peer.port; }

    // The request a delivery ends: the one given up, or the first waiting
    // request to that peer whose command type the frame answers.
    std::optional<Pending> take(const Delivery& delivery) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = pending.find(keyOf(delivery.from));
        if (found == pending.end()) {
            return std::nullopt;
        }
        std::deque<Pending>& queue = found->second;
        const FrameProtocol& protocol = host.frameProtocol();
        for (auto request = queue.begin(); request != queue.end(); ++request) {
            const bool ends = delivery.givenUp ? request->request == delivery.bytes
                                               : protocol.isAnswer(protocol.cmdType(request->request.data()),
                                                                   protocol.cmdType(delivery.bytes.data()));
            if (ends) {
                Pending done = *request;
                queue.erase(request);
                if (queue.empty()) {
                    pending.erase(found);
                }
                return done;
            }
        }
        return std::nullopt;
    }

    void finish(const Pending& request, json::Result& result) {
        result.id = request.id;
        result.request = request.request;
        result.sends = request.sends;
        result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - request.start).count();
        publishResult(request.peerName, result);
    }

    void publishResult(const std::string& peerName, const json::Result& result) {
        const json::Object object = json::resultObject(result);
        outbox.post({prefix + "/" + peerName + "/result", json::line(object), 1, false});
        ++results;
        Event event;
        event.kind = "result";
        event.level = kOutcomeLevel;
        event.text = "result for " + peerName + ": " + json::line(object);
        event.extra = object;
        event.extra["peer"] = peerName;
        printer.event(event);
    }

    Host& host;
    Outbox& outbox;
    Printer& printer;
    const std::string prefix;
    const std::optional<SerialTarget> serial;
    std::mutex lock;
    std::map<std::uint64_t, std::deque<Pending>> pending;  // under lock
    std::atomic<std::uint64_t> framesPublished{0};
    std::atomic<std::uint64_t> results{0};
};

MqttSettings settingsOf(const BridgeOptions& options, const std::string& statusTopic) {
    MqttSettings settings;
    parseBroker(options.mqtt, settings);
    settings.clientId = options.clientId;
    settings.username = options.username;
    if (!options.passwordFile.empty()) {
        settings.password = readPassword(options.passwordFile);
    }
    settings.tlsCa = options.tlsCa;
    settings.willTopic = statusTopic;
    settings.willPayload = "offline";
    return settings;
}

// The engine's counters and the bridge's own, for --metrics.
std::string bridgeMetrics(Host& host, Outbox& outbox) {
    const Outbox::Figures figures = outbox.figures();
    return mutual::metricsText(host.counters()) +
           metricFamily("mutual_bridge_broker_connected", "gauge", "1 while the broker holds the connection, else 0.",
                        figures.connected ? 1 : 0) +
           metricFamily("mutual_bridge_queue_depth", "gauge", "Messages waiting for the broker now.", figures.waiting) +
           metricFamily("mutual_bridge_published_total", "counter", "Messages handed to the broker.",
                        figures.published) +
           metricFamily("mutual_bridge_dropped_total", "counter",
                        "Messages refused because the queue for the broker was full.", figures.overflowed);
}

std::string statsPayload(Host& host, Bridge& bridge, Outbox& outbox, const std::string& clientId, bool utc) {
    json::Object stats;
    stats["time"] = stampNow(utc).iso;
    stats["client_id"] = clientId;
    stats["counters"] = json::countersObject(host.counters());
    json::Object figures = bridge.figures();
    const Outbox::Figures queue = outbox.figures();
    figures["published"] = queue.published;
    figures["queued"] = queue.waiting;
    figures["queue_overflow"] = queue.overflowed;
    stats["bridge"] = figures;
    return json::line(stats);
}

int runBridge(BridgeOptions options) {
    Printer printer(std::cout, std::cerr, chosenStyle(options.output));
    const FrameProtocol protocol = chosenProtocol(options.link);
    const std::optional<SerialTarget> serial = chosenSerial(options.link);
    if (options.udpPort == 0 && !serial) {
        throw UsageError("say where the devices are: --udp PORT and/or --serial LINE");
    }
    if (options.prefix.empty() || options.prefix.find_first_of("+#") != std::string::npos) {
        throw UsageError("bad --prefix '" + options.prefix + "': a topic without + or #");
    }
    if (options.clientId.empty()) {
        options.clientId = randomClientId();
    }
    const std::string statusTopic = options.prefix + "/bridge/" + options.clientId + "/status";
    const std::string statsTopic = options.prefix + "/bridge/" + options.clientId + "/stats";

    Links links{std::nullopt, serial, options.link.baud};
    if (options.udpPort != 0) {
        links.udpPort = static_cast<std::uint16_t>(options.udpPort);
    }
    Host host(protocol, printer);
    Outbox outbox(static_cast<std::size_t>(options.queue), printer);
    Bridge bridge(host, outbox, printer, options.prefix, serial);
    host.setResendListener([&bridge](Peer peer, const Frame& bytes, int attempt) {
        bridge.onResend(peer, bytes, attempt);
    });

    MqttLink* linkSeen = nullptr;
    MqttCallbacks callbacks;
    callbacks.connected = [&] {
        linkSeen->publish({statusTopic, "online", 1, true});
        linkSeen->subscribe(bridge.txPattern(), 1);
        outbox.connected();
        printer.info("bridge: connected to the broker at " + options.mqtt);
    };
    callbacks.subscribed = [&] { printer.info("bridge: subscribed to " + bridge.txPattern()); };
    callbacks.lost = [&](const std::string& why) {
        outbox.lost();
        printer.notice("bridge: " + why + "; trying again");
    };
    callbacks.received = [&bridge](const MqttMessage& message) { bridge.onTx(message); };
    MqttLink link(settingsOf(options, statusTopic), callbacks);
    linkSeen = &link;
    outbox.attach(&link);

    const std::unique_ptr<PcapWriter> capture = openCapture(options.watch, printer);
    host.setCapture(capture.get());
    const std::string logFolder = host.open(links, options.link.logDir);
    const std::unique_ptr<MetricsServer> metrics =
        serveMetrics(options.watch, printer, [&host, &outbox] { return bridgeMetrics(host, outbox); });
    std::string where = links.udpPort ? "UDP port " + std::to_string(*links.udpPort) : "";
    if (serial) {
        where += (where.empty() ? "" : " and ") + serial->label;
    }
    printer.info("bridge: " + protocol.name() + " frames on " + where + " to MQTT broker " + options.mqtt + " as " +
                 options.clientId + ", topics " + options.prefix + "/PEER/{rx,tx,result}; logs in " + logFolder +
                 "; Ctrl+C ends");
    link.start();

    Clock::time_point nextExpiry = Clock::now();
    Clock::time_point nextStats = Clock::now() + std::chrono::seconds(options.statsSeconds);
    while (!host.stopped()) {
        Delivery delivery;
        if (host.next(&delivery, kLookMs)) {
            bridge.onDelivery(delivery);
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextExpiry) {
            bridge.expire();
            nextExpiry = now + std::chrono::milliseconds(kExpireEveryMs);
        }
        if (now >= nextStats) {
            outbox.post({statsTopic, statsPayload(host, bridge, outbox, options.clientId, options.output.utc), 0,
                         false});
            nextStats = now + std::chrono::seconds(options.statsSeconds);
        }
    }

    const bool offlineSaid = link.publishAndWait({statusTopic, "offline", 1, true}, kOfflineWaitMs);
    link.stop();
    const Outbox::Figures figures = outbox.figures();
    const int signal = os::caughtSignal();
    printer.notice("bridge: ended" + (signal != 0 ? " by " + os::signalName(signal) : std::string()) + "; " +
                   std::to_string(figures.published) + " messages published, " +
                   std::to_string(figures.overflowed) + " dropped for a full queue" +
                   (figures.waiting > 0 ? ", " + std::to_string(figures.waiting) + " still waiting for the broker"
                                        : std::string()) +
                   (offlineSaid ? "" : "; the broker did not confirm 'offline' (its will says it)") +
                   host.logSummary() + captureSummary(capture.get(), options.watch));
    return signal != 0 ? kExitAnswered : os::kBrokenPipeStatus;
}

}  // namespace

Command addBridgeCommand(CLI::App& app) {
    auto options = std::make_shared<BridgeOptions>();
    CLI::App* command = app.add_subcommand(
        "bridge", "Bridge devices on UDP and/or a serial line to an MQTT broker: rx, tx and result topics per peer");
    command->add_option("--mqtt", options->mqtt, "The broker, HOST:PORT")->required();
    command->add_option("--udp", options->udpPort, "Local UDP port the devices talk to")->check(wholeNumber(1, 65535));
    addSerialOptions(*command, options->link, "Serial line of the devices");
    addProtocolOptions(*command, options->link);
    command->add_option("--prefix", options->prefix, "First level of every topic")->capture_default_str();
    command->add_option("--client-id", options->clientId,
                        "MQTT client id, also in the status and stats topics; default: mutual-bridge-<random>");
    CLI::Option* user = command->add_option("--username", options->username, "User name at the broker");
    command->add_option("--password-file", options->passwordFile,
                        "File whose first line is the broker password (never given on the command line)")
        ->needs(user);
    command->add_option("--tls-ca", options->tlsCa, "CA certificate file: connect with TLS and check the broker");
    command->add_option("--queue", options->queue,
                        "Messages kept while the broker is away; further ones are dropped and counted")
        ->check(wholeNumber(1, 10000000))
        ->capture_default_str();
    command->add_option("--stats-interval", options->statsSeconds, "Seconds between two stats messages")
        ->check(wholeNumber(1, 86400))
        ->capture_default_str();
    addLogDirOption(*command, options->link);
    addWatchOptions(*command, options->watch);
    addOutputOptions(*command, options->output);
    return Command{command, [options] { return runBridge(*options); }};
}

}  // namespace cli
