#include "host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "mutual/message_window.h"
#include "platform/messages.h"
#include "platform/serial_device.h"
#include "platform/udp.h"
#include "usage_error.h"

namespace cli {

namespace {

constexpr UINT kDeliveryMessage = WM_USER + 1;
// After a frame that expects no answer: time for the engine to send it, and
// for whatever the peer sends back to be shown.
constexpr int kWatchAfterSendMs = 500;
// The engine's retransmission pass.
constexpr double kPassSeconds = 0.1;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// About how many resends went before an answer that came after seconds. A
// resend is due a whole number of intervals after the first send, up to one
// pass early, and its answer takes a while; with interval 0 every pass
// resends, at no fixed moment.
int resendsBefore(double seconds, const RequestOptions& options) {
    const double resends = options.interval <= 0 ? std::round(seconds / kPassSeconds)
                                                 : std::floor((seconds + kPassSeconds) / options.interval);
    return std::min(static_cast<int>(resends), options.retries);
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Makes the log folder of the protocol and answers its path.
std::string prepareLogFolder(const std::string& logDir, const FrameProtocol& protocol) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!logDir.empty()) {
        fs::create_directories(logDir, error);
        if (!error) {
            fs::current_path(logDir, error);
        }
        if (error) {
            throw UsageError("cannot use log folder " + logDir + ": " + error.message());
        }
    }
    const char* folder = protocol.isKiv() ? "kivLog" : "customLog";
    fs::create_directories(folder, error);
    if (error) {
        throw UsageError("cannot create log folder " + (fs::current_path() / folder).string() + ": " + error.message());
    }
    return fs::absolute(folder).string();
}

}  // namespace

Host::Host(const FrameProtocol& protocol, Printer& printer, std::string who)
    : protocol(protocol), printer(printer), who(std::move(who)) {}

Host::~Host() {
    if (exchange) {
        exchange->close();
        exchange.reset();  // waits for the engine thread; the packets go with its pool
    }
    if (window != nullptr) {
        mutual::destroyMessageWindow(window);
    }
}

std::string Host::open(const Links& links, const std::string& logDir) {
    if (links.udpPort && *links.udpPort != 0) {
        const std::string problem = mutual::platform::udpBindProblem(*links.udpPort);
        if (!problem.empty()) {
            throw UsageError("cannot open UDP port " + std::to_string(*links.udpPort) + ": " + problem);
        }
    }
    const std::string logFolder = prepareLogFolder(logDir, protocol);
    window = mutual::createMessageWindow();
    if (window == nullptr) {
        throw UsageError("no message window can be made");
    }
    exchange = makeExchange(protocol);
    auto fail = [this](const std::string& problem) {
        exchange->close();
        exchange.reset();
        throw UsageError(problem);
    };
    if (!exchange->start(window, kDeliveryMessage)) {
        fail("the exchange engine did not start");
    }
    const std::optional<std::uint16_t>& udpPort = links.udpPort;
    if (udpPort && !exchange->openUdp(*udpPort)) {
        const std::string problem = mutual::platform::udpBindProblem(*udpPort);
        fail("cannot open UDP port " + std::to_string(*udpPort) + ": " +
             (problem.empty() ? "the library could not bind it" : problem));
    }
    const std::optional<SerialTarget>& serial = links.serial;
    if (serial) {
        if (serial->mapped && !mutual::setSerialDevicePath(serial->comNumber, serial->device.c_str())) {
            fail("cannot map " + serial->label + " to COM" + std::to_string(serial->comNumber));
        }
        if (!exchange->openSerial(serial->comNumber, links.baud)) {
            const std::string problem = mutual::platform::serialDeviceProblem(serial->device);
            fail("cannot open serial line " + serial->label + " at " + std::to_string(links.baud) +
                 " baud: " + (problem.empty() ? "the device did not accept the settings" : problem));
        }
        serialLine = serial;
    }
    return logFolder;
}

bool Host::next(Delivery* delivery, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    mutual::Message message{};
    do {
        const int wait = timeoutMs < 0 ? -1 : millisecondsUntil(deadline);
        if (!mutual::getMessage(window, &message, wait)) {
            return false;
        }
    } while (message.message != kDeliveryMessage);
    CPacket* packet = reinterpret_cast<CPacket*>(message.lParam);
    delivery->givenUp = message.wParam == 1;
    delivery->bytes.assign(packet->data, packet->data + packet->length);
    delivery->from = Peer{packet->ip, packet->port};
    exchange->recoverPacket(packet);

    const Frame& bytes = delivery->bytes;
    const int length = static_cast<int>(bytes.size());
    if (delivery->givenUp) {
        printer.frame(who, false, peerLabel(delivery->from), protocol, bytes.data(), length, "given up");
    } else {
        const bool acknowledged = protocol.isKiv() && protocol.isRequest(protocol.cmdType(bytes.data()));
        printer.frame(who, true, peerLabel(delivery->from), protocol, bytes.data(), length,
                      acknowledged ? "acknowledged" : "");
    }
    return true;
}

Outcome Host::request(const Frame& frame, Peer peer, const RequestOptions& options) {
    Frame bytes = frame;  // the library takes a non-const pointer
    const auto length = static_cast<unsigned short>(bytes.size());
    const Clock::time_point start = Clock::now();
    Outcome outcome;
    if (!protocol.isRequest(protocol.cmdType(frame.data()))) {
        printSent(frame, peer, "expects no answer");
        exchange->sendRsp(peer.ip, peer.port, bytes.data(), length);
        Delivery ignored;
        const Clock::time_point until = start + std::chrono::milliseconds(kWatchAfterSendMs);
        while (next(&ignored, millisecondsUntil(until))) {
        }
        outcome.result = Outcome::notExpected;
        return outcome;
    }
    printSent(frame, peer, "");
    exchange->sendReq(peer.ip, peer.port, bytes.data(), length, static_cast<unsigned char>(options.retries),
                      static_cast<unsigned char>(options.interval));
    // The engine gives up (retries + 1) intervals after the first send; a
    // frame sent once is waited for one interval. Beyond that the wait ends
    // whatever happened.
    const int spanMs = std::max(options.interval * 1000, 100);
    const int waitMs = options.retries == 0 ? std::max(spanMs, 1000) : (options.retries + 1) * spanMs + 3000;
    const Clock::time_point deadline = start + std::chrono::milliseconds(waitMs);
    Delivery delivery;
    while (next(&delivery, millisecondsUntil(deadline))) {
        if (delivery.givenUp || answers(frame, peer, delivery)) {
            outcome.result = delivery.givenUp ? Outcome::givenUp : Outcome::answered;
            outcome.seconds = secondsSince(start);
            return outcome;
        }
    }
    outcome.seconds = secondsSince(start);
    return outcome;
}

std::string Host::peerLabel(Peer peer) const {
    if (peer.ip != 0) {
        return peerText(peer.ip, peer.port);
    }
    return serialLine ? serialLine->label : "COM" + std::to_string(peer.port);
}

void Host::printSent(const Frame& frame, Peer peer, const std::string& note) {
    printer.frame(who, false, peerLabel(peer), protocol, frame.data(), static_cast<int>(frame.size()), note);
}

bool Host::answers(const Frame& request, Peer peer, const Delivery& delivery) const {
    if (!protocol.isAnswer(protocol.cmdType(request.data()), protocol.cmdType(delivery.bytes.data()))) {
        return false;
    }
    if (peer.ip == 0) {
        return delivery.from.ip == 0;
    }
    // A request to a broadcast address is answered by any peer on its port.
    return delivery.from.port == peer.port && (delivery.from.ip == peer.ip || isBroadcast(peer.ip));
}

std::string describe(const Outcome& outcome, const RequestOptions& options) {
    switch (outcome.result) {
        case Outcome::answered: {
            std::string text = "answered in " + fixed(outcome.seconds, 2) + " s";
            const int resends = resendsBefore(outcome.seconds, options);
            if (resends > 0) {
                text += ", after about " + std::to_string(resends) + (resends == 1 ? " resend" : " resends");
            }
            return text;
        }
        case Outcome::givenUp:
            return "given up after " + std::to_string(options.retries + 1) + " sends (" + fixed(outcome.seconds, 1) +
                   " s)";
        case Outcome::notExpected:
            return "sent once; its command type expects no answer";
        case Outcome::noAnswer:
            break;
    }
    if (options.retries == 0) {
        return "no answer within " + fixed(outcome.seconds, 1) + " s";
    }
    return "neither answered nor given up within " + fixed(outcome.seconds, 1) + " s";
}

}  // namespace cli
