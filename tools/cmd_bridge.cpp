// mutual bridge: one engine on UDP and/or a serial line, and an MQTT broker
// (or several, tried in turn) on the other side. Every frame the engine
// delivers goes to PREFIX/PEER/rx, requests published on PREFIX/PEER/tx go
// to the device, and each gets one outcome on PREFIX/PEER/result.
// PREFIX/bridge/ID/status says online (retained, with the time and the
// broker; offline as the will) and PREFIX/bridge/ID/stats carries the
// counters, as a heartbeat.
#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bridge_outbox.h"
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

// The wait given to host.next in both loops. Health, stats and the end of the drain are looked at
// only between two such calls, so a longer wait makes them later.
constexpr int kLookMs = 100;
constexpr int kHealthEveryMs = 500;
// Used twice in a row at the end, for the offline status and then for the outstanding
// confirmations, so the two waits can add 4 s after the drain.
constexpr int kOfflineWaitMs = 2000;
// How long without any broker before stderr says so (and again every so often).
constexpr int kNoBrokerNoticeMs = 10000;
// Ids of handled tx remembered, so that a redelivery is not sent again.
constexpr std::size_t kRememberedIds = 100000;
const SendRules kBridgeRules{true, false, false, false};

// The initial values are the defaults the command line shows. A udpPort of 0 means no UDP side, an
// empty clientId is filled in by runBridge, and a deviceQueue of 0 sets no bound.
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
    std::string peerNames = "ip";
    int queue = 10000;
    int inflight = 100;
    int deviceQueue = 0;
    int statsSeconds = 10;
    int drainSeconds = 5;
    WatchOptions watch;
};

// A client id that stays the same across restarts on one machine, so that
// the broker keeps the bridge's session (and the tx sent meanwhile): the host
// name and the bridge's UDP port or serial line, in letters MQTT brokers all
// take.
std::string stableClientId(const BridgeOptions& options, const std::optional<SerialTarget>& serial) {
    const std::string name = os::hostName();
    // Without a UDP port the serial line must be there, as its label is read unchecked; runBridge
    // refuses a bridge with neither before it calls this.
    std::string id = "mutual-bridge-" + (name.empty() ? std::string("host") : name) + "-" +
                     (options.udpPort != 0 ? std::to_string(options.udpPort) : serial->label);
    // The id is also one level of the status and stats topics, so a '/' from a device path must
    // not stay: host "plant" with /dev/ttyUSB0 gives mutual-bridge-plant--dev-ttyUSB0. The cast is
    // needed because isalnum is undefined for a negative char.
    for (char& c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            c = '-';
        }
    }
    return id;
}

// The first line of the file, without its line end. The text is a secret:
// no message says it.
std::string readPassword(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string password;
    // An empty file fails in getline and is reported like one that cannot be opened.
    if (!file || !std::getline(file, password)) {
        throw UsageError("cannot read the password file " + path);
    }
    // The file is read as binary, so a line ended by CR LF still carries its CR here, which would
    // otherwise become part of the password.
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
        password.pop_back();
    }
    if (password.empty()) {
        throw UsageError("the password file " + path + " starts with an empty line");
    }
    return password;
}

// "HOST:PORT,HOST:PORT,...", a HOST alone meaning port 1883. described
// lists them for people, saying where 1883 was taken.
std::vector<BrokerAddress> parseBrokers(const std::string& text, std::string* described) {
    std::vector<BrokerAddress> brokers;
    std::size_t start = 0;
    while (true) {
        // Each turn takes one item up to the next comma. "a:1884,b" gives a with port 1884, then b
        // with the port BrokerAddress starts with; the turn that finds no comma returns, so the
        // list holds at least one broker.
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t colon = item.rfind(':');
        BrokerAddress broker;
        broker.host = item.substr(0, colon);
        if (colon != std::string::npos) {
            const std::string port = item.substr(colon + 1);
            // The validator answers an empty text for a good number. Passing it first means stoi
            // below sees digits in range and cannot throw.
            if (port.empty() || !wholeNumber(1, 65535)(port).empty()) {
                throw UsageError("bad --mqtt '" + text + "': '" + item + "' is not HOST:PORT");
            }
            broker.port = std::stoi(port);
        }
        // An empty item ends here too, so "a:1884," is refused for what follows its comma.
        if (broker.host.empty() || broker.host.find_first_of(" /") != std::string::npos) {
            throw UsageError("bad --mqtt '" + text + "': expected HOST:PORT, or several joined by ','");
        }
        *described += (brokers.empty() ? "" : ", ") + broker.label() +
                      (colon == std::string::npos ? " (no port given: MQTT's 1883)" : "");
        brokers.push_back(broker);
        if (comma == std::string::npos) {
            return brokers;
        }
        start = comma + 1;
    }
}

// "expires": Unix time in seconds, or an ISO 8601 time with Z or an offset.
// Answers the time in seconds since 1970.
double expiryOf(const json::Object& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::tm parts{};
        int consumed = 0;
        // %n stores how far the scan came but is not counted in the result, so six fields read is
        // a full match and consumed points at the fraction or the zone.
        if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                        &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) == 6) {
            const char* rest = text.c_str() + consumed;
            double fraction = 0;
            if (*rest == '.') {
                char* end = nullptr;
                fraction = std::strtod(rest, &end);
                rest = end;
            }
            int offsetMinutes = 0;
            int hours = 0;
            int minutes = 0;
            bool zoned = std::string(rest) == "Z";
            // An offset is how far local time is ahead of UTC, so it is taken off again at the
            // end: 23:00:00+08:00 gives 480 minutes and means 15:00:00Z.
            if (!zoned && (*rest == '+' || *rest == '-') && std::sscanf(rest + 1, "%2d:%2d", &hours, &minutes) == 2) {
                offsetMinutes = (*rest == '-' ? -1 : 1) * (hours * 60 + minutes);
                zoned = true;
            }
            // A time without a zone falls through to the error below, because it would name
            // different instants on different machines.
            if (zoned) {
                // A tm counts years from 1900 and months from 0. timegm reads it as UTC, where
                // mktime would apply the machine's own zone.
                parts.tm_year -= 1900;
                parts.tm_mon -= 1;
                return static_cast<double>(timegm(&parts)) + fraction - offsetMinutes * 60.0;
            }
        }
    }
    throw UsageError("\"expires\" must be Unix time in seconds or an ISO 8601 time with Z or an offset, such as "
                     "2026-12-25T15:00:00Z");
}

// Wall clock time, since "expires" is compared with it. Durations in this code use the steady
// Clock, which a change of the system time does not move.
double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The tx ids handled lately, each with its result once it has one: a tx
// seen again (a redelivery, a replay) is not sent again.
class IdLedger {
public:
    enum class Seen { fresh, inFlight, done };

    // Marks key in flight when it is fresh; else says how far it got, with
    // the result published for it.
    Seen take(const std::string& key, std::string* result) {
        // Looking up and marking happen under one lock, so of two copies of a tx only one can be
        // told it is fresh.
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(key);
        if (found == entries.end()) {
            entries.emplace(key, std::nullopt);
            order.push_back(key);
            // The oldest id taken goes first, and seeing an id again does not make it younger. The
            // 100001st id pushes out the first, and a redelivery of that one would count as fresh
            // and be sent again.
            if (order.size() > kRememberedIds) {
                entries.erase(order.front());
                order.pop_front();
            }
            return Seen::fresh;
        }
        if (!found->second) {
            return Seen::inFlight;
        }
        *result = *found->second;
        return Seen::done;
    }
    void finish(const std::string& key, const std::string& result) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(key);
        // A key pushed out meanwhile stays out. Adding it back here would make an entry that the
        // order list does not know, and it would never be removed.
        if (found != entries.end()) {
            found->second = result;
        }
    }

private:
    std::mutex lock;
    // Holds the same keys as the order list. An empty optional means the request is in flight; a
    // value is the result line as it was published.
    std::unordered_map<std::string, std::optional<std::string>> entries;
    std::deque<std::string> order;
};

// A request from tx on its way: the engine answers it or gives it up.
struct Pending {
    std::optional<json::Object> id;
    std::string ledgerKey;  // "" for a tx without an id
    Frame request;
    std::string peerName;
    Clock::time_point start;
    // Read with start only when the bridge itself ends the request as "closed". For an end the
    // engine reports, its own count and elapsed time are used.
    int sends = 1;
};

// What the bridge knows of its own health, for stderr and the stats.
struct Health {
    // The atomics are shared without the lock: the MQTT callbacks set the broker's state for the
    // main loop, and the main loop sets serialHungUp for peerOf on the MQTT thread. The two
    // strings need the lock.
    std::atomic<bool> brokerUp{false};
    std::atomic<long long> brokerLostAtMs{0};  // steady clock, when the last connection went (or start)
    std::string serialLineLabel;  // "" without a serial line
    std::atomic<bool> serialHungUp{false};
    std::mutex lock;
    std::string broker;  // under lock: the one served, or last tried
    std::string lastProblem;
};

long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// "10-0-0-5-6000" for 10.0.0.5:6000: a device name without '.' or ':',
// which some brokers refuse in topics.
std::string dashedText(std::uint32_t ip, std::uint16_t port) {
    std::string text = peerText(ip, port);
    for (char& c : text) {
        if (c == '.' || c == ':') {
            c = '-';
        }
    }
    return text;
}

// "A-B-C-D-PORT" back to "A.B.C.D:PORT"; other text as it is.
std::string undashed(const std::string& name) {
    if (name.find_first_of(".:") != std::string::npos || std::count(name.begin(), name.end(), '-') != 4) {
        return name;
    }
    std::string text = name;
    const std::size_t last = text.rfind('-');
    for (std::size_t i = 0; i < last; ++i) {
        if (text[i] == '-') {
            text[i] = '.';
        }
    }
    text[last] = ':';
    return text;
}

// Joins the two directions. onTx turns a request into a frame for the host, and its result is
// published at once or when onDelivery brings the numbered end; onDelivery also publishes the
// devices' own frames and holds their acknowledgement until the PUBACK. It works on two threads,
// so the shared maps sit under one lock and the counters are atomic. Host, outbox, printer and
// health are kept by reference and must outlive it.
class Bridge {
public:
    Bridge(Host& host, Outbox& outbox, Printer& printer, const BridgeOptions& options,
           std::optional<SerialTarget> serial, Health& health)
        : host(host),
          outbox(outbox),
          printer(printer),
          prefix(options.prefix),
          clientId(options.clientId),
          dashed(options.peerNames == "dashed"),
          hasUdp(options.udpPort != 0),
          serial(std::move(serial)),
          health(health) {}

    // The '+' stands for exactly one topic level, so a peer name can hold no '/'.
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
        // With exceptions off, bad JSON gives a discarded value instead of a throw. submit()
        // reports it later, so it is answered like every other bad payload.
        const json::Object payload = json::Object::parse(message.payload, nullptr, false);
        // Read before any check, so that a rejection can carry the id and the sender can match it.
        if (payload.is_object() && payload.contains("id")) {
            result.id = payload["id"];
        }
        // Comes before the ledger and publishes without a key, so a retained copy does not use up
        // its id: the same tx sent properly afterwards is still fresh.
        if (message.retain) {
            result.outcome = "rejected";
            result.reason = "a retained tx is not run (the broker would hand it over again on every connect): "
                            "publish tx without the retain flag";
            publishResult(peerName, result);
            return;
        }
        // The peer is part of the key, so two devices may be given the same id. dump() keeps types
        // apart: the number 1 and the text "1" are different ids. A tx without an id has no key
        // and is sent every time it comes.
        const std::string key = result.id ? peerName + "\n" + result.id->dump() : "";
        std::string earlier;
        const IdLedger::Seen seen = key.empty() ? IdLedger::Seen::fresh : ledger.take(key, &earlier);
        if (seen != IdLedger::Seen::fresh) {
            ++repeats;
            printer.info("bridge: tx id " + result.id->dump() + " to " + peerName + " seen again; not sent again" +
                         (seen == IdLedger::Seen::done ? ", its result published again" : ", its result is to come"));
            // The stored line goes out unchanged. While the first copy is still in flight nothing
            // is published, as its own end will bring the one result.
            if (seen == IdLedger::Seen::done) {
                outbox.post({prefix + "/" + peerName + "/result", earlier, 1, false});
            }
            return;
        }
        // Stands after the ledger, so even during shutdown a repeat of a finished tx gets its real
        // result and not "closed".
        if (closing) {
            result.outcome = "closed";
            result.reason = "the bridge was ending and did not send it; publish it again";
            publishResult(peerName, result, key);
            return;
        }
        try {
            submit(payload, peerName, result, key);
        } catch (const UsageError& error) {
            // submit() fills the same result object as it goes, so a rejection that comes after
            // the frame was parsed still shows that frame. Giving the key closes the ledger entry,
            // which would otherwise stay in flight.
            result.outcome = "rejected";
            result.reason = error.what();
            publishResult(peerName, result, key);
        }
    }

    // On the main thread: a frame a device sent, or the end of one of our
    // requests. An answer goes on the request's result only: rx carries
    // what the devices send of their own.
    void onDelivery(const Delivery& delivery) {
        if (delivery.hasInfo && delivery.info.outcome != MUTUAL_OUTCOME_NONE) {
            endNumbered(delivery);
            return;
        }
        // The end of a frame no numbered request stands for. Nothing came from the device, so
        // there is nothing for rx.
        if (delivery.givenUp) {
            return;
        }
        // Device and content together tell whether a repeat is of a frame still held; the packet
        // pointer cannot, as each copy comes as its own packet.
        const std::string heldKey = std::to_string(keyOf(delivery.from)) + " " +
                                    hexText(delivery.bytes.data(), static_cast<int>(delivery.bytes.size()));
        const bool repeat = delivery.hasInfo && delivery.info.repeat;
        // Only a repeat whose first copy still waits for its PUBACK is dropped. Once that copy is
        // settled, a further repeat is published, marked with "repeat" true.
        if (delivery.held != nullptr && repeat && isHeld(heldKey)) {
            host.release(delivery.held);  // its first copy is on its way to the broker
            ++repeats;
            return;
        }
        json::Object received = json::receivedObject(stampNow(printer.style().utc).iso, host.placeOf(delivery.from),
                                                     host.frameProtocol(), delivery.bytes);
        received["bridge"] = clientId;
        // Counted before the outbox is asked, so a frame it drops leaves a gap in "seq" that a
        // subscriber can see.
        received["seq"] = ++sequence;
        received["repeat"] = repeat;
        const MqttMessage message{prefix + "/" + nameOf(delivery.from) + "/rx", json::line(received), 1, false};
        ++framesPublished;
        if (delivery.held == nullptr) {
            outbox.post(message);
            return;
        }
        // Acknowledged to the device only once the broker has it; what the
        // queue does not take is not acknowledged, and the device sends it
        // again.
        CPacket* packet = delivery.held;
        {
            // Entered before the post, since the PUBACK can reach the MQTT thread before post()
            // returns; settleHeld would then find no packet and never commit it. The lock ends
            // with this block because settleHeld takes it again.
            std::lock_guard<std::mutex> guard(lock);
            held.emplace(packet, heldKey);
        }
        if (!outbox.post(message, [this, packet] { settleHeld(packet, true); })) {
            settleHeld(packet, false);
        }
    }

    // At the end: what the broker did not confirm goes back unacknowledged.
    void releaseHeld() {
        // Taking the whole map at once settles who owns each packet: a PUBACK that comes later
        // finds nothing in settleHeld and leaves the packet alone.
        std::map<CPacket*, std::string> left;
        {
            std::lock_guard<std::mutex> guard(lock);
            left.swap(held);
        }
        for (const auto& [packet, key] : left) {
            host.release(packet);
        }
    }

    // From now on tx are not sent; they get the result "closed".
    void close() { closing = true; }
    std::size_t inFlight() {
        std::lock_guard<std::mutex> guard(lock);
        return numbered.size();
    }
    // Every request still on its way ends with "closed".
    void closeInFlight() {
        std::vector<Pending> left;
        {
            // The requests leave the map before any result is published, so an end arriving
            // meanwhile no longer finds them and no request gets two results.
            std::lock_guard<std::mutex> guard(lock);
            for (auto& [id, request] : numbered) {
                left.push_back(request);
            }
            numbered.clear();
        }
        for (const Pending& request : left) {
            json::Result result;
            result.outcome = "closed";
            result.reason = "the bridge ended before the device answered; the device may have had it";
            finish(request, result);
        }
    }

    json::Object figures() const {
        json::Object object;
        object["refused"] = refused.load();
        object["frames_published"] = framesPublished.load();
        object["results"] = results.load();
        object["repeats"] = repeats.load();
        return object;
    }

    std::string nameOf(Peer peer) const {
        // Address 0 stands for the serial line, as in the Peer that peerOf makes. The name given
        // here is the one peerOf must understand, so that a reader of rx can write to the tx
        // beside it.
        if (peer.ip == 0 && serial) {
            return serialName();
        }
        return dashed ? dashedText(peer.ip, peer.port) : host.peerLabel(peer);
    }

private:
    void submit(const json::Object& payload, const std::string& peerName, json::Result& result,
                const std::string& key) {
        // Each fault is thrown as a UsageError, which onTx turns into "rejected". All checks come
        // before the host is given anything, so a rejected frame has not been sent.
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
        // Set now with the frame as it was given, for the case that a check below throws, and
        // again after the checks with the frame that will be sent.
        result.request = frame;
        const FrameProtocol& protocol = host.frameProtocol();
        prepareFrameToSend(frame, protocol, kBridgeRules);
        refuseStormType(frame, protocol, kBridgeRules);
        result.request = frame;
        // Comes after the other checks, so a faulty request is "rejected" even when it is also too
        // late. The time is compared once, here: a wait in the device's queue afterwards does not
        // expire it, and the exact second named already counts as passed.
        if (payload.contains("expires")) {
            const double expires = expiryOf(payload["expires"]);
            if (unixNow() >= expires) {
                result.outcome = "expired";
                result.reason = "its \"expires\" time had passed when the bridge took it; not sent";
                publishResult(peerName, result, key);
                return;
            }
        }

        // With "retries" 0 the bridge does not wait for an answer, even to a request type: the
        // result is "sent" at once and says nothing about the device.
        const bool expectsAnswer = retries > 0 && protocol.isRequest(protocol.cmdType(frame.data()));
        const RequestOptions options{retries, interval};
        if (expectsAnswer) {
            submitNumbered(Pending{result.id, key, frame, peerName, Clock::now(), 1}, peer, options, result);
            return;
        }
        host.submit(frame, peer, options, true);
        result.outcome = "sent";
        result.sends = 1;
        publishResult(peerName, result, key);
    }

    // The request's number ties it to the delivery that ends it. An end that comes before the number is filed
    // (the device answered at once) waits for it.
    void submitNumbered(Pending request, Peer peer, const RequestOptions& options, json::Result& result) {
        std::uint32_t id = 0;
        // The number is known only when this returns, and by then the main thread may already have
        // the delivery that ends the request.
        const int taken = host.submitRequest(request.request, peer, options, &id);
        // Nothing was filed under a number, so no delivery will end this request and its result
        // must be published here.
        if (taken != MUTUAL_SEND_TAKEN) {
            ++refused;
            result.outcome = "refused";
            result.reason = refusalReason(taken);
            publishResult(request.peerName, result, request.ledgerKey);
            return;
        }
        std::optional<Delivery> early;
        {
            // This lock and the one in endNumbered cover both maps together. Whichever side comes
            // second finds what the first left, so an end is neither lost nor used twice.
            std::lock_guard<std::mutex> guard(lock);
            auto found = earlyEnds.find(id);
            if (found == earlyEnds.end()) {
                numbered.emplace(id, std::move(request));
                return;
            }
            early = found->second;
            earlyEnds.erase(found);
        }
        // The request is still whole here: it is moved away only on the path that returned above.
        finishNumbered(request, *early);
    }

    void endNumbered(const Delivery& delivery) {
        std::optional<Pending> request;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto found = numbered.find(delivery.info.requestId);
            if (found == numbered.end()) {
                // During shutdown the engine may close requests that closeInFlight already
                // answered. Such an end would wait for a number that never comes, so it is not
                // filed.
                if (!closing || delivery.info.outcome != MUTUAL_OUTCOME_CLOSED) {
                    earlyEnds.emplace(delivery.info.requestId, delivery);
                }
                return;
            }
            request = std::move(found->second);
            numbered.erase(found);
        }
        // Outside the lock, because publishing goes on into the ledger, the outbox and the
        // printer, which have work and locks of their own.
        finishNumbered(*request, delivery);
    }

    void finishNumbered(const Pending& request, const Delivery& end) {
        json::Result result;
        switch (end.info.outcome) {
            case MUTUAL_OUTCOME_ANSWERED:
                result.outcome = "answered";
                result.answer = end.bytes;
                break;
            case MUTUAL_OUTCOME_GIVEN_UP:
                result.outcome = "given_up";
                break;
            // Takes in every other outcome, so each request that ends gets a result.
            default:
                result.outcome = "closed";
                result.reason = "the bridge's engine closed before the device answered; the device may have had it";
                break;
        }
        result.id = request.id;
        result.request = request.request;
        result.sends = static_cast<int>(end.info.sends);
        result.milliseconds = end.info.elapsedMs;
        publishResult(request.peerName, result, request.ledgerKey);
    }

    // Each text ends in "not sent". That sets "refused" apart from "closed" for a request in
    // flight, where the device may have had the frame.
    static std::string refusalReason(int taken) {
        switch (taken) {
            case MUTUAL_SEND_QUEUE_FULL:
                return "the device's queue holds --device-queue requests already; not sent";
            case MUTUAL_SEND_PEERS_BUSY:
                return "the engine's peer table is full and every channel busy; not sent";
            case MUTUAL_SEND_NO_MEMORY:
                return "the engine had no memory for it; not sent";
            case MUTUAL_SEND_NOT_STARTED:
                return "the engine is closing; not sent";
            default:
                return "the engine refused it (" + std::to_string(taken) + "); not sent";
        }
    }

    bool isHeld(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock);
        // The map is keyed by packet because settling goes by packet, so a search by content walks
        // through it. That is done only for a repeat that is itself held.
        for (const auto& [packet, heldKey] : held) {
            if (heldKey == key) {
                return true;
            }
        }
        return false;
    }

    // A held device request: acknowledged once the broker has its rx, or
    // given back unacknowledged.
    void settleHeld(CPacket* packet, bool confirmed) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The erase decides between a PUBACK and releaseHeld: whoever removes the entry
            // settles the packet, so it is committed or released once and not both.
            if (held.erase(packet) == 0) {
                return;  // given back at the end already
            }
        }
        if (confirmed) {
            host.commit(packet);
        } else {
            host.release(packet);
        }
    }

    static int numberField(const json::Object& payload, const char* name, int fallback) {
        if (!payload.contains(name)) {
            return fallback;
        }
        const json::Object& value = payload[name];
        // The type is tested first, so 2.0, "2" and null are refused without a conversion. 0 and
        // 255 are taken, 256 is not.
        if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 255) {
            throw UsageError(std::string("\"") + name + "\" must be a whole number from 0 to 255");
        }
        return value.get<int>();
    }

    // The device a topic names: IPv4:PORT (or A-B-C-D-PORT), or the serial
    // line; only a kind of link this bridge has.
    Peer peerOf(const std::string& peerName) const {
        // Compared before the dashes are undone, so a serial device whose file name looks like a
        // dashed address is still found.
        if (serial && peerName == serialName()) {
            if (health.serialHungUp) {
                throw UsageError("the serial line " + serial->label + " hung up; not sent");
            }
            // The COM number takes the place of the port, and address 0 marks the peer as serial.
            return Peer{0, static_cast<std::uint16_t>(serial->comNumber)};
        }
        const std::string text = undashed(peerName);
        const bool looksUdp = text.find(':') != std::string::npos;
        if (!hasUdp && looksUdp) {
            throw UsageError("'" + peerName + "' is a UDP peer, and this bridge has no UDP port, only the serial line " +
                             serialName());
        }
        if (!looksUdp) {
            throw UsageError("'" + peerName + "' names no device of this bridge: a UDP peer is IP:PORT or " +
                             "A-B-C-D-PORT" + (serial ? ", the serial line is " + serialName() : std::string()) +
                             (hasUdp ? std::string() : " (it has no UDP port)") +
                             (serial ? std::string() : " (it has no serial line)"));
        }
        // Only text with a ':' on a bridge with a UDP port comes this far. The check is given the
        // name as it stood in the topic, not the undashed form.
        const UdpPeer udp = parseUdpPeer(text);
        checkTarget(udp, peerName, kBridgeRules);
        return Peer{udp.ip, udp.port};
    }

    // The serial line in a topic: COMn, or the device's file name (a topic
    // level holds no '/').
    std::string serialName() const {
        // Callers must know there is a serial line. /dev/ttyUSB0 gives ttyUSB0, and COM3 has no
        // slash and stays as it is.
        const std::string& label = serial->label;
        const std::size_t slash = label.rfind('/');
        return slash == std::string::npos ? label : label.substr(slash + 1);
    }

    // Widened before the shift, since shifting a 32-bit address by 16 would lose its upper half.
    // The port fills the low 16 bits, so two peers never share a key.
    static std::uint64_t keyOf(Peer peer) { return (std::uint64_t{peer.ip} << 16) | peer.port; }

    void finish(const Pending& request, json::Result& result) {
        result.id = request.id;
        result.request = request.request;
        result.sends = request.sends;
        result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - request.start).count();
        publishResult(request.peerName, result, request.ledgerKey);
    }

    void publishResult(const std::string& peerName, const json::Result& result, const std::string& key = "") {
        const json::Object object = json::resultObject(result);
        const std::string line = json::line(object);
        // Stored before it is posted. If the outbox then drops the message, the ledger still has
        // the line, and a repeat of the tx brings it out again.
        if (!key.empty()) {
            ledger.finish(key, line);
        }
        outbox.post({prefix + "/" + peerName + "/result", line, 1, false});
        // Counts results made, whether or not the outbox took them.
        ++results;
        Event event;
        event.kind = "result";
        event.level = kOutcomeLevel;
        event.text = "result for " + peerName + ": " + line;
        event.extra = object;
        event.extra["peer"] = peerName;
        printer.event(event);
    }

    Host& host;
    Outbox& outbox;
    Printer& printer;
    const std::string prefix;
    const std::string clientId;
    const bool dashed;
    const bool hasUdp;
    const std::optional<SerialTarget> serial;
    Health& health;
    IdLedger ledger;
    std::atomic<bool> closing{false};
    // Held only around the three maps and given up before the host, the outbox or the printer is
    // called. Keep it so: the outbox's callback comes back into settleHeld, which takes this lock.
    std::mutex lock;
    std::map<std::uint32_t, Pending> numbered;    // under lock: by request number
    std::map<std::uint32_t, Delivery> earlyEnds;  // under lock
    std::map<CPacket*, std::string> held;         // under lock: device requests awaiting their PUBACK
    std::uint64_t sequence = 0;                   // the main thread's
    std::atomic<std::uint64_t> framesPublished{0};
    std::atomic<std::uint64_t> results{0};
    std::atomic<std::uint64_t> repeats{0};
    std::atomic<std::uint64_t> refused{0};
};

MqttSettings settingsOf(const BridgeOptions& options, const std::vector<BrokerAddress>& brokers,
                        const std::string& statusTopic) {
    MqttSettings settings;
    settings.brokers = brokers;
    settings.clientId = options.clientId;
    // Together with the stable client id this lets the broker keep the subscription and the QoS 1
    // tx published while the bridge is away.
    settings.cleanSession = false;
    settings.inflight = options.inflight;
    settings.username = options.username;
    if (!options.passwordFile.empty()) {
        settings.password = readPassword(options.passwordFile);
    }
    settings.tlsCa = options.tlsCa;
    // The will uses the topic of the online status, so a reader of that one topic learns of both.
    settings.willTopic = statusTopic;
    // The broker gets this text at connect and publishes it later by itself, so it cannot carry
    // the time of the loss as the other status messages do.
    settings.willPayload = "{\"status\":\"offline\",\"client_id\":\"" + options.clientId +
                           "\",\"cause\":\"the connection went (the broker's will)\"}";
    return settings;
}

// The engine's counters and the bridge's own, for --metrics.
std::string bridgeMetrics(Host& host, Outbox& outbox) {
    // Taken once, so that the bridge's own figures below belong to the same moment.
    const Outbox::Figures figures = outbox.figures();
    return mutual::metricsText(host.counters()) +
           metricFamily("mutual_bridge_broker_connected", "gauge", "1 while the broker holds the connection, else 0.",
                        figures.connected ? 1 : 0) +
           metricFamily("mutual_bridge_queue_depth", "gauge", "Messages waiting for the broker now.", figures.waiting) +
           metricFamily("mutual_bridge_unconfirmed", "gauge", "Messages published and not yet confirmed by the broker.",
                        figures.unconfirmed) +
           metricFamily("mutual_bridge_published_total", "counter", "Messages handed to the broker.",
                        figures.published) +
           metricFamily("mutual_bridge_dropped_total", "counter",
                        "Messages refused because the queue for the broker was full.", figures.overflowed) +
           metricFamily("mutual_bridge_refused_total", "counter", "Publishes the MQTT client refused.",
                        figures.refused);
}

std::string statusPayload(const std::string& status, const std::string& clientId, const std::string& broker,
                          bool utc) {
    json::Object object;
    object["status"] = status;
    object["time"] = stampNow(utc).iso;
    object["client_id"] = clientId;
    object["broker"] = broker;
    return json::line(object);
}

// Holds references only, so it must not outlive the objects in runBridge that it names.
struct StatsSources {
    Host& host;
    Bridge& bridge;
    Outbox& outbox;
    Health& health;
    const BridgeOptions& options;
    Clock::time_point started;
};

std::string statsPayload(StatsSources& from) {
    json::Object stats;
    stats["time"] = stampNow(from.options.output.utc).iso;
    stats["client_id"] = from.options.clientId;
    stats["interval_s"] = from.options.statsSeconds;
    stats["uptime_s"] = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - from.started).count();
    {
        std::lock_guard<std::mutex> guard(from.health.lock);
        stats["broker"] = from.health.broker;
    }
    if (!from.health.serialLineLabel.empty()) {
        stats["serial_line"] = from.health.serialHungUp ? "hung up" : "open";
    }
    stats["counters"] = json::countersObject(from.host.counters());
    // The bridge's counters, the requests in flight and the outbox's figures are read one after
    // another, so under load they can differ by the messages that moved in between.
    json::Object figures = from.bridge.figures();
    const Outbox::Figures queue = from.outbox.figures();
    figures["in_flight"] = from.bridge.inFlight();
    figures["published"] = queue.published;
    figures["queued"] = queue.waiting;
    figures["unconfirmed"] = queue.unconfirmed;
    figures["queue_overflow"] = queue.overflowed;
    figures["publish_refused"] = queue.refused;
    stats["bridge"] = figures;
    return json::line(stats);
}

// Every half second: a broker away for long, the serial line hung up or
// back, said on stderr once per change.
void watchHealth(Host& host, Health& health, const BridgeOptions& options, Printer& printer,
                 long long* noBrokerSaidAtMs) {
    if (!health.brokerUp) {
        const long long awayMs = steadyMs() - health.brokerLostAtMs;
        // Both the outage and the silence since the last notice must have lasted 10 s. A broker
        // lost at second 0 is therefore reported at about 10, 20 and 30 s; the caller keeps the
        // time of the last notice between calls.
        if (awayMs >= kNoBrokerNoticeMs && steadyMs() - *noBrokerSaidAtMs >= kNoBrokerNoticeMs) {
            std::lock_guard<std::mutex> guard(health.lock);
            printer.notice("bridge: no broker reached for " + std::to_string(awayMs / 1000) + " s (last: " +
                           health.lastProblem + "); frames and results wait, and tries go on");
            *noBrokerSaidAtMs = steadyMs();
        }
    }
    if (health.serialLineLabel.empty()) {
        return;
    }
    // The flag makes each change be said once. Reopening is tried only while the flag is set, so
    // the first try comes at the check after the one that saw the line go, and then at every check
    // until one succeeds.
    if (!health.serialHungUp && host.serialLineLost()) {
        health.serialHungUp = true;
        printer.notice("bridge: the serial line " + health.serialLineLabel +
                       " hung up; tx to it are rejected until it is back");
    } else if (health.serialHungUp && host.reopenSerial(options.link.baud)) {
        health.serialHungUp = false;
        printer.notice("bridge: the serial line " + health.serialLineLabel + " is back and open again");
    }
}

int runBridge(BridgeOptions options) {
    Printer printer(std::cout, std::cerr, chosenStyle(options.output));
    const FrameProtocol protocol = chosenProtocol(options.link);
    const std::optional<SerialTarget> serial = chosenSerial(options.link);
    // Must stand before stableClientId, which reads the serial line's label when there is no UDP
    // port.
    if (options.udpPort == 0 && !serial) {
        throw UsageError("say where the devices are: --udp PORT and/or --serial LINE");
    }
    // '+' and '#' are MQTT's wildcards: they are forbidden in a topic one publishes to, and in the
    // subscription they would match other topics than the bridge's.
    if (options.prefix.empty() || options.prefix.find_first_of("+#") != std::string::npos) {
        throw UsageError("bad --prefix '" + options.prefix + "': a topic without + or #");
    }
    std::string brokersSaid;
    const std::vector<BrokerAddress> brokers = parseBrokers(options.mqtt, &brokersSaid);
    if (options.clientId.empty()) {
        options.clientId = stableClientId(options, serial);
    }
    const std::string statusTopic = options.prefix + "/bridge/" + options.clientId + "/status";
    const std::string statsTopic = options.prefix + "/bridge/" + options.clientId + "/stats";

    Links links{std::nullopt, serial, options.link.baud};
    if (options.udpPort != 0) {
        links.udpPort = static_cast<std::uint16_t>(options.udpPort);
    }
    Health health;
    // The start counts as the moment of loss, so a broker that is never reached is reported 10 s
    // after the start.
    health.brokerLostAtMs = steadyMs();
    health.serialLineLabel = serial ? serial->label : "";
    Host host(protocol, printer);
    Outbox outbox(static_cast<std::size_t>(options.queue), printer);
    Bridge bridge(host, outbox, printer, options, serial, health);
    host.setCommitment({true, static_cast<std::size_t>(options.deviceQueue)});

    // The link takes its callbacks when it is made, so they cannot name it yet. They hold this
    // pointer by reference, and it is set before link.start() lets any of them run.
    MqttLink* linkSeen = nullptr;
    MqttCallbacks callbacks;
    callbacks.connected = [&](const BrokerAddress& broker) {
        {
            std::lock_guard<std::mutex> guard(health.lock);
            health.broker = broker.label();
        }
        health.brokerUp = true;
        // Goes straight to the link and ahead of outbox.connected(), so "online" is published
        // before the messages that waited. The outbox does not know its message id and ignores the
        // PUBACK for it.
        linkSeen->publish({statusTopic, statusPayload("online", options.clientId, broker.label(), options.output.utc),
                           1, true});
        linkSeen->subscribe(bridge.txPattern(), 1);
        outbox.connected();
        printer.info("bridge: connected to the broker at " + broker.label());
    };
    callbacks.subscribed = [&] { printer.info("bridge: subscribed to " + bridge.txPattern()); };
    callbacks.lost = [&](const BrokerAddress& broker, const std::string& why, bool wasUp) {
        // First of all, so that messages posted from here on are queued.
        outbox.lost();
        {
            std::lock_guard<std::mutex> guard(health.lock);
            health.broker = broker.label();
            // A failed try with the same reason as the last is passed over, or each retry would
            // print a line. The loss of a working connection is always said.
            const bool repeated = !wasUp && why == health.lastProblem;
            health.lastProblem = why;
            if (repeated) {
                return;  // said already; the long outage is said by watchHealth
            }
        }
        // Only a real loss restarts the outage time. If failed tries did so too, retries closer
        // together than 10 s would keep watchHealth from ever speaking.
        if (wasUp) {
            health.brokerUp = false;
            health.brokerLostAtMs = steadyMs();
        }
        printer.notice("bridge: " + why + (brokers.size() > 1 ? "; trying the next broker" : "; trying again"));
    };
    callbacks.received = [&bridge](const MqttMessage& message) { bridge.onTx(message); };
    callbacks.published = [&outbox](int messageId) { outbox.confirmed(messageId); };
    // Made before the host is opened, so an unreadable password file ends the command before a
    // port or a serial line is taken.
    MqttLink link(settingsOf(options, brokers, statusTopic), callbacks);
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
    printer.info("bridge: " + protocol.name() + " frames on " + where + " to MQTT broker " + brokersSaid + " as " +
                 options.clientId + ", topics " + options.prefix +
                 "/PEER/{rx,tx,result}; device requests acknowledged on commit, once the broker has their rx; "
                 "logs in " +
                 logFolder + "; Ctrl+C ends");
    // Started last, once the host is open and the outbox has its link, because a tx the broker
    // kept can arrive as soon as the connection stands.
    link.start();

    StatsSources sources{host, bridge, outbox, health, options, Clock::now()};
    long long noBrokerSaidAtMs = 0;
    Clock::time_point nextHealth = Clock::now();
    // The first stats go out after one full interval, not at the start.
    Clock::time_point nextStats = Clock::now() + std::chrono::seconds(options.statsSeconds);
    auto serve = [&] {
        Delivery delivery;
        // Deliveries, health and stats all run on this one thread, so a handler that takes long
        // delays the others.
        if (host.next(&delivery, kLookMs)) {
            bridge.onDelivery(delivery);
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextHealth) {
            watchHealth(host, health, options, printer, &noBrokerSaidAtMs);
            nextHealth = now + std::chrono::milliseconds(kHealthEveryMs);
        }
        if (now >= nextStats) {
            // Sent as QoS 0, so no confirmation is awaited. While no broker is connected they wait
            // in the queue like the rest and take up room in it.
            outbox.post({statsTopic, statsPayload(sources), 0, false});
            // Counted from now and not from the time that was due, so a delay moves the later
            // messages on and does not bring several at once.
            nextStats = now + std::chrono::seconds(options.statsSeconds);
        }
    };
    while (!host.stopped()) {
        serve();
    }

    // The requests on their way end before the bridge does: answered or
    // given up within --drain, else "closed".
    bridge.close();
    const Clock::time_point drainEnd = Clock::now() + std::chrono::seconds(options.drainSeconds);
    // Deliveries are still handled here, so answers reach their results and devices' frames are
    // still published; health and stats have ended. A --drain of 0 skips the loop, and what is in
    // flight becomes "closed".
    while (bridge.inFlight() > 0 && Clock::now() < drainEnd && !printer.closed()) {
        Delivery delivery;
        if (host.next(&delivery, kLookMs, true)) {
            bridge.onDelivery(delivery);
        }
    }
    bridge.closeInFlight();
    std::string lastBroker;
    {
        std::lock_guard<std::mutex> guard(health.lock);
        lastBroker = health.broker;
    }
    // A client that disconnects properly makes the broker discard the will, so "offline" has to be
    // published by the bridge itself.
    const bool offlineSaid = link.publishAndWait(
        {statusTopic, statusPayload("offline", options.clientId, lastBroker, options.output.utc), 1, true},
        kOfflineWaitMs);
    // Gives the last results and the held device requests time for their PUBACK; each one that
    // comes still commits its packet.
    outbox.waitAllConfirmed(kOfflineWaitMs);
    link.stop();
    // After the link has stopped, no further PUBACK is worth waiting for, and while the host still
    // lives, as the packets go back to it.
    bridge.releaseHeld();
    const Outbox::Figures figures = outbox.figures();
    const int signal = os::caughtSignal();
    printer.notice("bridge: ended" + (signal != 0 ? " by " + os::signalName(signal) : std::string()) + "; " +
                   std::to_string(figures.published) + " messages published, " +
                   std::to_string(figures.overflowed) + " dropped for a full queue, " +
                   std::to_string(figures.refused) + " refused by the MQTT client" +
                   (figures.waiting + figures.unconfirmed > 0
                        ? ", " + std::to_string(figures.waiting + figures.unconfirmed) +
                              " not confirmed by the broker"
                        : std::string()) +
                   (offlineSaid ? "" : "; the broker did not confirm 'offline' (its will says it)") +
                   host.logSummary() + captureSummary(capture.get(), options.watch));
    // The shell's convention for an end by signal: SIGTERM, which is 15, gives 143. Without a
    // signal the end is reported as closed output.
    return signal != 0 ? 128 + signal : os::kBrokenPipeStatus;
}

}  // namespace

Command addBridgeCommand(CLI::App& app) {
    // CLI11 keeps references to these fields and fills them when it parses, after this function
    // has returned. The shared pointer held by the returned action keeps them alive until then,
    // and runBridge works on its own copy.
    auto options = std::make_shared<BridgeOptions>();
    CLI::App* command = app.add_subcommand(
        "bridge", "Bridge devices on UDP and/or a serial line to an MQTT broker: rx, tx and result topics per peer");
    command
        ->add_option("--mqtt", options->mqtt,
                     "The broker, HOST:PORT (HOST alone: port 1883); several joined by ',' are tried in turn")
        ->required();
    command->add_option("--udp", options->udpPort, "Local UDP port the devices talk to")->check(wholeNumber(1, 65535));
    addSerialOptions(*command, options->link, "Serial line of the devices");
    addProtocolOptions(*command, options->link);
    command->add_option("--prefix", options->prefix, "First level of every topic")->capture_default_str();
    command->add_option("--client-id", options->clientId,
                        "MQTT client id, also in the status and stats topics; keep it across restarts, as the "
                        "broker keeps the session under it; default: mutual-bridge-HOSTNAME-PORT");
    // Changes only the names the bridge writes. On tx both forms are understood, whichever is
    // chosen.
    command
        ->add_option("--peer-names", options->peerNames,
                     "How a UDP device is named in topics: ip (10.0.0.5:6000) or dashed (10-0-0-5-6000, for "
                     "brokers such as NATS that refuse '.' in topics)")
        ->check(CLI::IsMember({"ip", "dashed"}))
        ->capture_default_str();
    CLI::Option* user = command->add_option("--username", options->username, "User name at the broker");
    command->add_option("--password-file", options->passwordFile,
                        "File whose first line is the broker password (never given on the command line)")
        ->needs(user);
    command->add_option("--tls-ca", options->tlsCa, "CA certificate file: connect with TLS and check the broker");
    command->add_option("--queue", options->queue,
                        "Messages kept while no broker has the connection; further ones are dropped and counted")
        ->check(wholeNumber(1, 10000000))
        ->capture_default_str();
    command->add_option("--inflight", options->inflight,
                        "QoS 1 publishes on their way to the broker at once; more wait in the bridge")
        ->check(wholeNumber(1, 65535))
        ->capture_default_str();
    command->add_option("--device-queue", options->deviceQueue,
                        "Requests one device's queue holds at most; a tx beyond is \"refused\" (0: no bound)")
        ->check(wholeNumber(0, 1000000))
        ->capture_default_str();
    command->add_option("--drain", options->drainSeconds,
                        "Seconds the requests on their way may take to end at shutdown; then they are \"closed\"")
        ->check(wholeNumber(0, 3600))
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
