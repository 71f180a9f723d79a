#include "simulator.h"

#include <cstdio>

#include "clock.h"
#include "endpoints.h"
#include "usage_error.h"

namespace cli {

namespace {

constexpr int kPollMs = 100;
// How long an answer may wait for room on the serial line.
constexpr int kWriteTimeoutMs = 5000;
constexpr std::size_t kMaxRemembered = 10000;

}  // namespace

// Hands each frame cut out of the serial stream to the simulator.
class Simulator::SerialFeed final : public mutual::FrameSink {
public:
    explicit SerialFeed(Simulator& simulator) : simulator(simulator) {}

    void onFrame(const std::uint8_t* frame, int length) override {
        Frame answer;
        std::string note;
        if (simulator.handle(frame, length, simulator.serialLabel, &answer, &note)) {
            simulator.serial.write(answer.data(), static_cast<int>(answer.size()), kWriteTimeoutMs);
            simulator.printer.frame(simulator.who, false, simulator.serialLabel, simulator.protocol, answer.data(),
                                    static_cast<int>(answer.size()), note);
        }
    }

private:
    Simulator& simulator;
};

Simulator::Simulator(const FrameProtocol& protocol, Printer& printer, std::string who)
    : protocol(protocol), printer(printer), who(std::move(who)), random(1) {}

Simulator::~Simulator() {
    stop();
    mutual::platform::udpClose(udp);
}

void Simulator::openUdp(std::uint16_t port) {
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

void Simulator::setPolicy(const DropPolicy& newPolicy) {
    std::lock_guard<std::mutex> guard(stateLock);
    policy = newPolicy;
    copies.clear();
    random.seed(newPolicy.seed);
}

void Simulator::start() {
    stopping = false;
    if (udp != mutual::platform::kInvalidSocket && !udpThread.joinable()) {
        udpThread = std::thread(&Simulator::serveUdp, this);
    }
    if (serial.isOpen() && !serialThread.joinable()) {
        serialThread = std::thread(&Simulator::serveSerial, this);
    }
}

void Simulator::stop() {
    stopping = true;
    if (udpThread.joinable()) {
        udpThread.join();
    }
    if (serialThread.joinable()) {
        serialThread.join();
    }
}

std::string Simulator::whoPrefix() const { return who.empty() ? "" : who + " "; }

void Simulator::serveUdp() {
    std::uint8_t buffer[2048];
    while (!stopping) {
        const int ready = mutual::platform::udpWaitReadable(udp, kPollMs);
        if (ready < 0) {
            printer.line(timeOfDay() + " " + whoPrefix() + "UDP port failed; no more datagrams");
            lineLost = true;
            return;
        }
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        int length = ready == 0 ? -1 : mutual::platform::udpReceive(udp, buffer, sizeof buffer, &ip, &port);
        if (length == mutual::platform::kDatagramTooLong) {
            length = sizeof buffer;  // shown cut, as the invalid frame it is
        }
        if (length <= 0) {
            continue;  // nothing after all, e.g. an error report of an earlier send
        }
        const std::string peer = peerText(ip, port);
        if (!protocol.isValid(buffer, length)) {
            printer.line(timeOfDay() + " " + whoPrefix() + "from " + peer + "  not a valid " + protocol.name() +
                         " frame, ignored | " + hexText(buffer, length));
            continue;
        }
        Frame answer;
        std::string note;
        if (handle(buffer, length, peer, &answer, &note)) {
            mutual::platform::udpSend(udp, answer.data(), static_cast<int>(answer.size()), ip, port);
            printer.frame(who, false, peer, protocol, answer.data(), static_cast<int>(answer.size()), note);
        }
    }
}

void Simulator::serveSerial() {
    mutual::SerialReassembler reassembler(protocol.frameRules());
    SerialFeed feed(*this);
    std::uint8_t buffer[1024];
    while (!stopping) {
        const int length = serial.read(buffer, sizeof buffer, kPollMs);
        if (length < 0) {
            printer.line(timeOfDay() + " " + whoPrefix() + "serial line " + serialLabel + " hung up");
            lineLost = true;
            return;
        }
        if (length > 0) {
            reassembler.feed(buffer, length, feed);
        }
    }
}

bool Simulator::handle(const std::uint8_t* data, int length, const std::string& peer, Frame* answer,
                       std::string* answerNote) {
    ++seen;
    const std::uint8_t cmdType = protocol.cmdType(data);
    if (!protocol.isRequest(cmdType)) {
        printer.frame(who, true, peer, protocol, data, length);
        return false;
    }
    std::string dropNote;
    const bool drop = shouldDrop(data, length, peer, &dropNote);
    printer.frame(who, true, peer, protocol, data, length, dropNote);
    if (drop) {
        return false;
    }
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

bool Simulator::shouldDrop(const std::uint8_t* data, int length, const std::string& peer, std::string* note) {
    std::lock_guard<std::mutex> guard(stateLock);
    if (copies.size() >= kMaxRemembered) {
        copies.clear();
    }
    const int copy = ++copies[peer + " " + hexText(data, length)];
    if (copy <= policy.dropFirst) {
        *note = "dropped: copy " + std::to_string(copy) + " of the first " + std::to_string(policy.dropFirst);
        return true;
    }
    if (policy.dropPercent > 0 && std::uniform_real_distribution<double>(0, 100)(random) < policy.dropPercent) {
        char share[32];
        std::snprintf(share, sizeof share, "%g", policy.dropPercent);
        *note = std::string("dropped: drop share ") + share + "%";
        return true;
    }
    return false;
}

}  // namespace cli
