/*
 * Plays a device that answers requests over UDP, a serial line or both. The transports are opened
 * first, then start() gives each its own thread, which reads input, rejects what is no valid frame
 * and passes the rest to handle(). That reports the frame and either drops it or picks an answer,
 * which answer() sends at once or queues in the thread's own list until sendDue() finds it due.
 * The threads share atomic counters and, under stateLock, the drop policy with its state and the
 * scripted replies.
 */
#include "simulator.h"

#include <algorithm>
#include <cstdio>

#include "endpoints.h"
#include "pcap_writer.h"
#include "usage_error.h"

namespace cli {

namespace {

// Longest wait of a serving loop before it looks at stopping again.
constexpr int kPollMs = 100;
// How long an answer may wait for room on the serial line.
constexpr int kWriteTimeoutMs = 5000;
constexpr std::size_t kMaxRemembered = 10000;

using Clock = std::chrono::steady_clock;

}  // namespace

// Hands each frame cut out of the serial stream to the simulator.
class Simulator::SerialFeed final : public mutual::FrameSink {
public:
    SerialFeed(Simulator& simulator, std::deque<DueAnswer>& due) : simulator(simulator), due(due) {}

    // Called from reassembler.feed() on the serial thread, which also owns due, so the queue needs
    // no lock.
    void onFrame(const std::uint8_t* frame, int length) override {
        ++simulator.counts.serialIn;
        if (simulator.capture != nullptr) {
            simulator.capture->serial(true, 0, simulator.protocol, frame, length);
        }
        Frame answer;
        std::string note;
        if (simulator.handle(frame, length, {simulator.serialLabel, "serial"}, &answer, &note)) {
            // The zero address marks the answer as a serial one for sendAnswer().
            simulator.answer(due, DueAnswer{Clock::now() + std::chrono::milliseconds(simulator.delayMs.load()),
                                            answer, note, 0, 0});
        }
    }
    void onDropped(const std::uint8_t* bytes, int length) override {
        ++simulator.counts.serialBytes;
        if (simulator.capture != nullptr) {
            simulator.capture->serial(true, 0, simulator.protocol, bytes, length);
        }
        simulator.showInvalid(bytes, length, {simulator.serialLabel, "serial"});
    }

private:
    Simulator& simulator;
    std::deque<DueAnswer>& due;
};

Simulator::Simulator(const FrameProtocol& protocol, Printer& printer, std::string who)
    : protocol(protocol), printer(printer), who(std::move(who)), random(1) {}

Simulator::~Simulator() {
    // The threads must have ended before the socket they use is closed.
    stop();
    mutual::platform::udpClose(udp);
}

void Simulator::openUdp(std::uint16_t port) {
    // An earlier socket is closed first. If opening then fails, udp holds kInvalidSocket and
    // start() makes no UDP thread.
    mutual::platform::udpClose(udp);
    udp = mutual::platform::udpOpen(port);
    if (udp == mutual::platform::kInvalidSocket) {
        const std::string problem = mutual::platform::udpBindProblem(port);
        throw UsageError("cannot open UDP port " + std::to_string(port) + ": " +
                         (problem.empty() ? "the library could not bind it" : problem));
    }
}

void Simulator::openSerial(const std::string& device, const std::string& label, unsigned baud) {
    std::string problem;
    if (!serial.openPath(device, baud, &problem)) {
        throw UsageError("cannot open serial line " + label + " at " + std::to_string(baud) + " baud: " + problem);
    }
    serialLabel = label;
}

std::string Simulator::openPseudoTerminal() {
    std::string device;
    std::string problem;
    if (!serial.openPseudoTerminal(&device, &problem)) {
        throw UsageError(problem);
    }
    serialLabel = "serial";
    return device;
}

void Simulator::setReply(std::uint8_t cmdType, const Frame& reply) {
    std::lock_guard<std::mutex> guard(stateLock);
    replies[cmdType] = reply;
}

// Reseeding makes the random drops repeat: the same seed and the same order of requests drop the
// same ones. The lock lets this run while the threads serve.
void Simulator::setPolicy(const DropPolicy& newPolicy) {
    std::lock_guard<std::mutex> guard(stateLock);
    policy = newPolicy;
    copies.clear();
    random.seed(newPolicy.seed);
}

void Simulator::start() {
    stopping = false;
    // Assigning to a joinable std::thread ends the program, so a thread not yet joined is left
    // alone. That includes one that returned after a failure: it stays joinable until stop().
    if (udp != mutual::platform::kInvalidSocket && !udpThread.joinable()) {
        udpThread = std::thread(&Simulator::serveUdp, this);
    }
    if (serial.isOpen() && !serialThread.joinable()) {
        serialThread = std::thread(&Simulator::serveSerial, this);
    }
}

// Returns once both loops have noticed the flag, which takes longer while a serial write waits for
// room. Answers still queued are discarded with their thread's list. A second call finds nothing
// to join.
void Simulator::stop() {
    stopping = true;
    if (udpThread.joinable()) {
        udpThread.join();
    }
    if (serialThread.joinable()) {
        serialThread.join();
    }
}

Event Simulator::frameEvent(const std::string& kind, bool incoming, const json::Place& place,
                            const Frame& bytes) const {
    Event event;
    event.kind = kind;
    event.who = who;
    event.protocol = &protocol;
    event.incoming = incoming;
    event.place = place;
    event.bytes = bytes;
    return event;
}

void Simulator::showInvalid(const std::uint8_t* data, int length, const json::Place& place, int size) {
    Event event = frameEvent("dropped", true, place, Frame(data, data + length));
    event.decoded = false;
    std::string words = place.transport == "udp" ? "not a valid " + protocol.name() + " frame"
                                                  : "serial bytes that form no " + protocol.name() + " frame";
    if (size > length) {
        words += " (the first " + std::to_string(length) + " bytes are shown)";
        event.extra["length"] = size;
    }
    // With size 3000 and length 2048 the text says 3000 bytes and that the first 2048 are shown;
    // with size 0 the whole is length.
    const int whole = size > length ? size : length;
    event.text = "dropped from " + place.peer + ": " + std::to_string(whole) + (whole == 1 ? " byte, " : " bytes, ") +
                 words;
    event.extra["reason"] = place.transport == "udp" ? "invalid_length" : "serial_bytes";
    event.extra["detail"] = words;
    printer.event(event);
}

void Simulator::answer(std::deque<DueAnswer>& due, DueAnswer answer) {
    if (delayMs.load() <= 0) {
        sendAnswer(answer);
        return;
    }
    due.push_back(std::move(answer));
}

void Simulator::sendAnswer(const DueAnswer& answer) {
    const int length = static_cast<int>(answer.bytes.size());
    const bool overSerial = answer.ip == 0;
    if (overSerial) {
        const bool written = serial.write(answer.bytes.data(), length, kWriteTimeoutMs);
        ++(written ? counts.serialOut : counts.serialFailed);
    } else {
        const bool sent = mutual::platform::udpSend(udp, answer.bytes.data(), length, answer.ip, answer.port) >= 0;
        ++(sent ? counts.udpOut : counts.udpFailed);
    }
    if (capture != nullptr) {
        if (overSerial) {
            capture->serial(false, 0, protocol, answer.bytes.data(), length);
        } else {
            capture->udp(false, answer.ip, answer.port, udpPort(), answer.bytes.data(), length);
        }
    }
    const json::Place place = overSerial ? json::Place{serialLabel, "serial"}
                                         : json::Place{peerText(answer.ip, answer.port), "udp"};
    Event sent = frameEvent("sent", false, place, answer.bytes);
    sent.note = answer.note;
    printer.event(sent);
}

// Only the front is looked at, so the queue counts on being in order of time; it is, as long as
// the delay is not shortened while answers wait.
int Simulator::sendDue(std::deque<DueAnswer>& due) {
    while (!due.empty() && due.front().due <= Clock::now()) {
        sendAnswer(due.front());
        due.pop_front();
    }
    if (due.empty()) {
        return kPollMs;
    }
    // The cast cuts off fractions, so 1 is added to avoid waking early: 12.7 ms left gives 13.
    // Time that has run out meanwhile gives 1, and 250 ms gives 100, so that stopping is still
    // seen.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.front().due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 1, kPollMs));
}

void Simulator::serveUdp() {
    std::uint8_t buffer[2048];
    std::deque<DueAnswer> due;
    while (!stopping) {
        // sendDue() runs before each wait, so queued answers go out even when no datagram comes,
        // and the wait ends in time for the next one.
        const int ready = mutual::platform::udpWaitReadable(udp, sendDue(due));
        if (ready < 0) {
            printer.notice(whoPrefix() + "UDP port failed; no more datagrams");
            lineLost = true;
            return;
        }
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        int size = 0;
        int length = ready == 0 ? -1 : mutual::platform::udpReceive(udp, buffer, sizeof buffer, &ip, &port, &size);
        const bool tooLong = length == mutual::platform::kDatagramTooLong;
        if (tooLong) {
            length = sizeof buffer;  // shown cut, as the invalid frame it is
        }
        if (length <= 0) {
            continue;  // nothing after all, e.g. an error report of an earlier send
        }
        // Recorded before validation, so the capture also holds datagrams that are then rejected.
        if (capture != nullptr) {
            capture->udp(true, ip, port, udpPort(), buffer, length, size);
        }
        const json::Place place{peerText(ip, port), "udp"};
        if (tooLong || !protocol.isValid(buffer, length)) {
            ++(tooLong ? counts.tooLong : counts.invalid);
            showInvalid(buffer, length, place, size);
            continue;
        }
        ++counts.udpIn;
        Frame answerBytes;
        std::string note;
        if (handle(buffer, length, place, &answerBytes, &note)) {
            answer(due, DueAnswer{Clock::now() + std::chrono::milliseconds(delayMs.load()), answerBytes, note, ip,
                                  port});
        }
    }
}

void Simulator::serveSerial() {
    // Lives outside the loop because a frame may arrive split over several reads.
    mutual::SerialReassembler reassembler(protocol.frameRules());
    std::deque<DueAnswer> due;
    SerialFeed feed(*this, due);
    std::uint8_t buffer[1024];
    while (!stopping) {
        const int length = serial.read(buffer, sizeof buffer, sendDue(due));
        if (length < 0) {
            printer.notice(whoPrefix() + "serial line " + serialLabel + " hung up");
            lineLost = true;
            return;
        }
        if (length > 0) {
            reassembler.feed(buffer, length, feed);
        }
    }
}

// Each counter is read by itself, so while the threads run the values need not belong to one
// moment.
MutualCounters Simulator::counters() const {
    MutualCounters out{};
    out.udpFramesReceived = counts.udpIn.load();
    out.udpFramesSent = counts.udpOut.load();
    out.udpSendFailures = counts.udpFailed.load();
    out.serialFramesReceived = counts.serialIn.load();
    out.serialFramesSent = counts.serialOut.load();
    out.serialWritesFailed = counts.serialFailed.load();
    out.droppedInvalidLength = counts.invalid.load();
    out.droppedTooLong = counts.tooLong.load();
    out.droppedSerialBytes = counts.serialBytes.load();
    return out;
}

std::string Simulator::whoPrefix() const { return who.empty() ? "sim: " : who + ": "; }

// data must already be a valid frame, since the command type is read without a look at the length.
// Both threads call this. True means that answer and answerNote are filled; on false they are
// untouched.
bool Simulator::handle(const std::uint8_t* data, int length, const json::Place& place, Frame* answer,
                       std::string* answerNote) {
    ++seen;
    const std::uint8_t cmdType = protocol.cmdType(data);
    const Frame bytes(data, data + length);
    // Responses (0x80 among them, the acknowledgement) are never answered.
    if (!protocol.isRequest(cmdType)) {
        printer.event(frameEvent("received", true, place, bytes));
        return false;
    }
    Drop drop;
    if (shouldDrop(data, length, place.peer, &drop)) {
        ++counts.requestsDropped;
        Event dropped = frameEvent("dropped", true, place, bytes);
        dropped.note = "dropped: " + drop.words;
        dropped.extra["reason"] = drop.reason;
        dropped.extra["detail"] = drop.words;
        printer.event(dropped);
        return false;
    }
    printer.event(frameEvent("received", true, place, bytes));
    // Taken only now, because shouldDrop() locks the same mutex, which is not recursive; holding
    // it across that call would deadlock.
    std::lock_guard<std::mutex> guard(stateLock);
    const auto scripted = replies.find(cmdType);
    if (scripted != replies.end()) {
        *answer = scripted->second;
        *answerNote = "scripted reply";
    } else {
        *answer = protocol.answerTo(data);
        *answerNote = protocol.isKiv() ? "acknowledgement" : "response";
    }
    return true;
}

// Counts copies per sender and exact bytes, so a retransmission is a further copy, while the same
// bytes from another peer start at 1. With dropFirst 2, copies 1 and 2 are dropped and the third
// goes on to the share.
bool Simulator::shouldDrop(const std::uint8_t* data, int length, const std::string& peer, Drop* drop) {
    std::lock_guard<std::mutex> guard(stateLock);
    // Bounds the map. Forgetting everything means that a request seen before counts as copy 1
    // again.
    if (copies.size() >= kMaxRemembered) {
        copies.clear();
    }
    const int copy = ++copies[peer + " " + hexText(data, length)];
    if (copy <= policy.dropFirst) {
        *drop = {"drop_first", "copy " + std::to_string(copy) + " of the first " + std::to_string(policy.dropFirst)};
        return true;
    }
    // The draw lies from 0 up to but not including 100, so a share of 100 drops every request that
    // gets here and 25 about a quarter. Without a share nothing is drawn, and the generator does
    // not move on.
    if (policy.dropPercent > 0 && std::uniform_real_distribution<double>(0, 100)(random) < policy.dropPercent) {
        char share[32];
        std::snprintf(share, sizeof share, "%g", policy.dropPercent);
        *drop = {"drop_share", std::string("drop share ") + share + "%"};
        return true;
    }
    return false;
}

}  // namespace cli
