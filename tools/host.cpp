/*
 * Runs one exchange engine for the command line: opens its links, sends frames, waits for what
 * comes back and reports it as events. open() must come first, since it makes the window and the
 * exchange that sending and next() use. Received frames arrive as window messages, which next()
 * turns into a Delivery on the caller's thread, while resends, drops and failed sends come through
 * traced() on the engine's threads. Both sides share the request in flight and the noted
 * non-answers under requestLock. request() waits for an outcome; submit() and submitRequest()
 * leave the waiting to a caller of next().
 */
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "mutual/message_window.h"
#include "os.h"
#include "pcap_writer.h"
#include "platform/messages.h"
#include "daily_log_file.h"
#include "platform/serial_device.h"
#include "platform/udp.h"
#include "usage_error.h"

namespace cli {

namespace {

// Handed to start() as the message number for deliveries; next() passes over window messages with
// another number.
constexpr UINT kDeliveryMessage = WM_USER + 1;
// After a frame that expects no answer: time for the engine to send it, and
// for whatever the peer sends back to be shown.
constexpr int kWatchAfterSendMs = 500;
// How often a wait looks whether the tool is to stop.
constexpr int kSliceMs = 100;
// Responses waiting to be shown as not the answer; more are not kept.
constexpr std::size_t kMaxNotAnswers = 64;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Never negative, so a passed deadline becomes a wait of 0. The fraction is cut off: 0.9 ms left
// also gives 0.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string plural(int count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Makes the log folder of the protocol and answers its path.
std::string prepareLogFolder(const std::string& logDir, const FrameProtocol& protocol) {
    namespace fs = std::filesystem;
    // With a log folder given, the whole process moves into it, so relative paths used later
    // resolve there, and the protocol's folder is made below it. A folder that already exists is
    // no error. The path is answered in absolute form so that it stays right if the current folder
    // changes again.
    std::error_code error;
    if (!logDir.empty()) {
        const fs::path folder = os::pathFromUtf8(logDir);
        fs::create_directories(folder, error);
        if (!error) {
            fs::current_path(folder, error);
        }
        if (error) {
            throw UsageError("cannot use log folder " + logDir + ": " + error.message());
        }
    }
    const char* folder = protocol.isKiv() ? "kivLog" : "customLog";
    fs::create_directories(folder, error);
    if (error) {
        throw UsageError("cannot create log folder " + (fs::current_path() / folder).u8string() + ": " +
                         error.message());
    }
    return fs::absolute(folder).u8string();
}

// reason is the fixed word for the event's data, words the phrase for a reader; showDropped() uses
// both.
struct DropWords {
    const char* reason;
    std::string words;
};

DropWords dropWords(int reason, const FrameProtocol& protocol) {
    switch (reason) {
        case MUTUAL_DROP_INVALID_LENGTH:
            return {"invalid_length", "not a valid " + protocol.name() + " frame (its length does not fit)"};
        case MUTUAL_DROP_OWN_DATAGRAM:
            return {"own_datagram", "sent by this engine's own socket"};
        case MUTUAL_DROP_TOO_LONG:
            return {"too_long", "longer than 256 bytes (the first 256 are shown)"};
        case MUTUAL_DROP_SERIAL_BYTES:
            return {"serial_bytes", "serial bytes that form no " + protocol.name() +
                                        " frame (another baud rate or protocol on the line?)"};
        default:
            return {"unknown", "dropped for reason " + std::to_string(reason)};
    }
}

// The library tells only that a line was lost; the reason is found by
// opening the day's file as the library does.
std::string whyNotWritable(const std::string& file) {
    // errno is cleared because a stale value would be taken for this failure. Append mode leaves
    // existing lines alone. If the probe opens, opening was not the trouble, so a failed write is
    // named instead.
    errno = 0;
    std::ofstream probe(os::pathFromUtf8(file), std::ios::binary | std::ios::app);
    if (probe) {
        return "a write failed (disk full?)";
    }
    return errno != 0 ? std::strerror(errno) : "it cannot be opened";
}

}  // namespace

Host::Host(const FrameProtocol& protocol, Printer& printer, std::string who)
    : protocol(protocol), printer(printer), who(std::move(who)) {}

Host::~Host() {
    // The engine was started with this window as its target, so it is shut down before the window
    // goes. exchange is empty after a failed open(), hence the test. Packets held from next() must
    // not be used after this.
    if (exchange) {
        exchange->close();
        exchange.reset();  // waits for the engine thread; the packets go with its pool
    }
    if (window != nullptr) {
        mutual::destroyMessageWindow(window);
    }
}

std::string Host::open(const Links& links, const std::string& logDir) {
    // The port is probed before the log folder is made, so that a taken port leaves nothing on
    // disk. Port 0 names no particular port and is not probed.
    if (links.udpPort && *links.udpPort != 0) {
        const std::string problem = mutual::platform::udpBindProblem(*links.udpPort);
        if (!problem.empty()) {
            throw UsageError("cannot open UDP port " + std::to_string(*links.udpPort) + ": " + problem);
        }
    }
    logFolder = prepareLogFolder(logDir, protocol);
    window = mutual::createMessageWindow();
    if (window == nullptr) {
        throw UsageError("no message window can be made");
    }
    exchange = makeExchange(protocol);
    // Hook, events and limits are set before start(), so that the engine has them from its first
    // event. The hook keeps this Host's address as its context, so the Host must not move while
    // the exchange lives.
    exchange->setTraceHook(&Host::onTrace, this);
    exchange->setTraceEvents(MUTUAL_TRACE_DROPS | MUTUAL_TRACE_EXCHANGES);
    exchange->setBroadcast(links.broadcast);
    exchange->setAckOnCommit(commitment.ackOnCommit);
    exchange->setQueueLimit(commitment.queueLimit);
    // Drops the exchange but leaves the window to the destructor, which still runs because the
    // Host was fully built before open() was called.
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
        // The library answers just false, so the port is probed again for words to explain it; an
        // empty text means the probe found no problem.
        const std::string problem = mutual::platform::udpBindProblem(*udpPort);
        fail("cannot open UDP port " + std::to_string(*udpPort) + ": " +
             (problem.empty() ? "the library could not bind it" : problem));
    }
    localPort = udpPort ? *udpPort : 0;
    const std::optional<SerialTarget>& serial = links.serial;
    if (serial) {
        // The mapping comes first because openSerial() is given a COM number and no device path.
        if (serial->mapped && !mutual::setSerialDevicePath(serial->comNumber, serial->device.c_str())) {
            fail("cannot map " + serial->label + " to COM" + std::to_string(serial->comNumber));
        }
        if (!exchange->openSerial(serial->comNumber, links.baud)) {
            const std::string problem = mutual::platform::serialDeviceProblem(serial->device);
            fail("cannot open serial line " + serial->label + " at " + std::to_string(links.baud) +
                 " baud: " + (problem.empty() ? "the device did not accept the settings" : problem));
        }
        // Set once the line is open: serialLineLost(), reopenSerial() and peerLabel() read it as
        // the sign that there is a line.
        serialLine = serial;
    }
    return logFolder;
}

bool Host::stopped() const { return os::interrupted() || printer.closed(); }

bool Host::serialLineLost() const {
    // A line with an empty device path is never called lost, as there is nothing to look for.
    return serialLine && !serialLine->device.empty() && !mutual::platform::serialDeviceExists(serialLine->device);
}

bool Host::reopenSerial(unsigned baud) {
    // With no line, or with its device gone, nothing is closed. When the later openSerial() fails,
    // serialLine stays set, so the call can be made again, for instance with another baud rate.
    if (!serialLine || serialLineLost()) {
        return false;
    }
    exchange->closeSerial();
    return exchange->openSerial(serialLine->comNumber, baud);
}

// Waits for one delivery, copies it out of its packet and shows it if it is a received frame. A
// negative timeout has no deadline; true means that delivery was filled. A stop ends the wait with
// false unless draining is set, which lets a caller collect what is still queued after an
// interrupt.
bool Host::next(Delivery* delivery, int timeoutMs, bool draining) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    mutual::Message message{};
    while (true) {
        watchLog();
        if (stopped() && !draining) {
            return false;
        }
        // Short waits keep the stop and log checks frequent: a timeout of 250 ms is spent as 100,
        // 100 and about 50.
        const int wait = timeoutMs < 0 ? kSliceMs : std::min(kSliceMs, millisecondsUntil(deadline));
        if (mutual::getMessage(window, &message, wait)) {
            if (message.message == kDeliveryMessage) {
                break;
            }
        } else if (timeoutMs >= 0 && Clock::now() >= deadline) {
            return false;
        }
    }
    // lParam carries the packet itself, which has to go back to the engine. Its bytes, peer and
    // info are therefore copied before recoverPacket(), after which it must not be read.
    CPacket* packet = reinterpret_cast<CPacket*>(message.lParam);
    delivery->givenUp = message.wParam == 1;
    // Callers reuse one Delivery in a loop, so the info of the one before is wiped in case
    // getDeliveryInfo() gives none.
    delivery->info = MutualDeliveryInfo{};
    delivery->bytes.assign(packet->data, packet->data + packet->length);
    delivery->from = Peer{packet->ip, packet->port};
    delivery->hasInfo = exchange->getDeliveryInfo(packet, &delivery->info);
    delivery->held = nullptr;
    // A packet that awaits its commit is not given back here: the caller finds it in held, for
    // commit() or release(). Otherwise held is null and the copy is all that remains.
    if (commitment.ackOnCommit && delivery->hasInfo && delivery->info.awaitingCommit) {
        delivery->held = packet;
    } else {
        exchange->recoverPacket(packet);
    }
    if (!delivery->givenUp) {
        showDelivery(*delivery);
    }
    return true;
}

// Sends one frame, waits for its end and reports the outcome. The wait depends on the frame and on
// the library: a refusal ends at once, a frame expecting nothing is watched for 500 ms, a request
// without a number waits about one interval, and a numbered request waits until the library ends
// it. Frames that are not the answer are still shown, since next() does that itself.
Outcome Host::request(const Frame& frame, Peer peer, const RequestOptions& options) {
    Frame bytes = frame;  // the library takes a non-const pointer
    const auto length = static_cast<unsigned short>(bytes.size());
    const bool expectsAnswer = protocol.isRequest(protocol.cmdType(frame.data()));
    {
        // Filled before the send, because an engine thread may trace a resend or a non-answer
        // before the library call returns. inFlight stays false for a frame that expects nothing,
        // so traces are not matched to it.
        std::lock_guard<std::mutex> guard(requestLock);
        inFlight = expectsAnswer;
        requestBytes = frame;
        requestPeer = peer;
        requestOptions = options;
        notAnswers.clear();
    }
    attempt = 1;
    ++sendCount;
    // Printed ahead of the library call, so that no answer or resend can appear above the line of
    // the first send. With 3 retries the note says send 1 of 4.
    Event sent = frameEvent("sent", false, peer, frame);
    sent.note = expectsAnswer ? "send 1 of " + std::to_string(options.retries + 1) : "expects no answer";
    sent.extra["attempt"] = 1;
    if (expectsAnswer) {
        sent.extra["retries"] = options.retries;
        sent.extra["interval"] = options.interval;
    }
    printer.event(sent);
    captured(false, peer, frame);

    const Clock::time_point start = Clock::now();
    Outcome outcome;
    Delivery delivery;
    // Retries and interval must lie in 0 to 255: the casts keep the low 8 bits, so 256 would
    // become 0.
    const auto retries = static_cast<unsigned char>(options.retries);
    const auto interval = static_cast<unsigned char>(options.interval);
    std::uint32_t requestId = 0;
    const int taken = expectsAnswer
                          ? exchange->sendRequest(peer.ip, peer.port, bytes.data(), length, retries, interval, &requestId)
                          : exchange->sendResponse(peer.ip, peer.port, bytes.data(), length);
    bool libraryOutcome = false;
    if (taken != MUTUAL_SEND_TAKEN) {
        outcome.result = Outcome::refused;
        outcome.refusal = taken;
    } else if (!expectsAnswer) {
        const Clock::time_point until = start + std::chrono::milliseconds(kWatchAfterSendMs);
        // The body is empty because next() shows what arrives; the loop runs until the time is up
        // or the tool stops.
        while (next(&delivery, millisecondsUntil(until))) {
        }
        outcome.result = stopped() ? Outcome::interrupted : Outcome::notExpected;
    } else if (requestId == 0) {
        // Sent once: the library keeps no request, so the first response of
        // the answering command type within one interval is the answer.
        const int waitMs = std::max(std::max(options.interval * 1000, 100), 1000);
        const Clock::time_point deadline = start + std::chrono::milliseconds(waitMs);
        while (next(&delivery, millisecondsUntil(deadline))) {
            if (!delivery.givenUp && answers(frame, peer, delivery)) {
                outcome.result = Outcome::answered;
                outcome.answer = delivery.bytes;
                break;
            }
        }
    } else {
        // The library ends every numbered request once: wait for that.
        libraryOutcome = true;
        // No deadline: the loop ends with a delivery that has this number and an outcome, or when
        // the tool stops. Other deliveries are passed over. An outcome other than answered counts
        // as given up.
        while (next(&delivery, -1)) {
            if (delivery.info.requestId != requestId || delivery.info.outcome == MUTUAL_OUTCOME_NONE) {
                continue;
            }
            outcome.result = delivery.info.outcome == MUTUAL_OUTCOME_ANSWERED ? Outcome::answered : Outcome::givenUp;
            if (outcome.result == Outcome::answered) {
                outcome.answer = delivery.bytes;
            }
            break;
        }
    }
    // An answer or refusal that came before the stop keeps its result; a plain missing answer is
    // put down to the stop.
    if (outcome.result == Outcome::noAnswer && stopped()) {
        outcome.result = Outcome::interrupted;
    }
    {
        // From here on traces no longer change attempt, so the count read below holds still.
        std::lock_guard<std::mutex> guard(requestLock);
        inFlight = false;
    }
    outcome.seconds = secondsSince(start);
    outcome.sends = attempt.load();
    // For a numbered request the library's own figures replace the tool's clock and count: 2350 ms
    // become 2.35 s. delivery is still the matching one, as the loop broke off on it.
    if (libraryOutcome && (outcome.result == Outcome::answered || outcome.result == Outcome::givenUp)) {
        outcome.seconds = delivery.info.elapsedMs / 1000.0;
        outcome.sends = static_cast<int>(delivery.info.sends);
    }
    // attempt was set to 1 before the library was asked, so a refusal has to put the count back to
    // 0.
    if (outcome.result == Outcome::refused) {
        outcome.sends = 0;
    }
    showOutcome(outcome, frame, peer, options);
    return outcome;
}

// Sends without waiting: answers reach the caller through next(), and no outcome is printed.
// inFlight and requestBytes stay as they were, so traces are not matched to this frame.
// asExpectingNothing sends even a request type by sendRsp(), which takes no retries. The result
// tells whether the frame went out as a request.
bool Host::submit(const Frame& frame, Peer peer, const RequestOptions& options, bool asExpectingNothing) {
    Frame bytes = frame;  // the library takes a non-const pointer
    const auto length = static_cast<unsigned short>(bytes.size());
    const bool expectsAnswer = !asExpectingNothing && protocol.isRequest(protocol.cmdType(frame.data()));
    ++sendCount;
    Event sent = frameEvent("sent", false, peer, frame);
    sent.note = expectsAnswer ? "send 1 of " + std::to_string(options.retries + 1) : "expects no answer";
    sent.extra["attempt"] = 1;
    printer.event(sent);
    captured(false, peer, frame);
    if (expectsAnswer) {
        exchange->sendReq(peer.ip, peer.port, bytes.data(), length, static_cast<unsigned char>(options.retries),
                          static_cast<unsigned char>(options.interval));
    } else {
        exchange->sendRsp(peer.ip, peer.port, bytes.data(), length);
    }
    return expectsAnswer;
}

// Prints and captures nothing, unlike submit(), and answers the library's send result; the number
// in requestId can be matched against the info of a later Delivery.
int Host::submitRequest(const Frame& frame, Peer peer, const RequestOptions& options, std::uint32_t* requestId) {
    Frame bytes = frame;  // the library takes a non-const pointer
    ++sendCount;
    return exchange->sendRequest(peer.ip, peer.port, bytes.data(), static_cast<unsigned short>(bytes.size()),
                                 static_cast<unsigned char>(options.retries),
                                 static_cast<unsigned char>(options.interval), requestId);
}

void Host::commit(CPacket* packet) { exchange->commitPacket(packet); }

// Gives a held packet back by the same call that next() uses for packets it does not hold.
void Host::release(CPacket* packet) { exchange->recoverPacket(packet); }

std::string Host::peerLabel(Peer peer) const {
    // An ip of 0 marks the serial line, and port is then the COM number: ip 0 with port 3 reads
    // COM3 unless an open line has its own label.
    if (peer.ip != 0) {
        return peerText(peer.ip, peer.port);
    }
    return serialLine ? serialLine->label : "COM" + std::to_string(peer.port);
}

json::Place Host::placeOf(Peer peer) const { return {peerLabel(peer), peer.ip != 0 ? "udp" : "serial"}; }

Event Host::frameEvent(const std::string& kind, bool incoming, Peer peer, const Frame& bytes) const {
    Event event;
    event.kind = kind;
    event.who = who;
    // A pointer, not a copy: the event must not outlive the protocol it points to.
    event.protocol = &protocol;
    event.incoming = incoming;
    event.place = placeOf(peer);
    event.bytes = bytes;
    return event;
}

// The library takes a plain function, so context brings back the Host that open() registered.
void Host::onTrace(void* context, const MutualTraceEvent* event) { static_cast<Host*>(context)->traced(*event); }

// On the engine's threads, while the engine is busy: print and return.
void Host::traced(const MutualTraceEvent& event) {
    // A negative length counts as no bytes. The copy lets notAnswers keep the bytes after the hook
    // has returned.
    const Frame bytes(event.data, event.data + std::max(event.length, 0));
    switch (event.reason) {
        case MUTUAL_TRACE_RESENT: {
            std::lock_guard<std::mutex> guard(requestLock);
            // Frames sent by submit() may be resent too, so attempt follows a resend only when its
            // bytes are those of the request in flight.
            if (inFlight && bytes == requestBytes) {
                attempt = event.attempt;
            }
            ++sendCount;
            Event resent = frameEvent("resent", false, Peer{static_cast<std::uint32_t>(event.ip), event.port}, bytes);
            const int retries = requestOptions.retries;
            // attempt includes the first send: with 3 retries, attempt 3 reads "resend 2 of 3,
            // send 3".
            resent.note = "resend " + std::to_string(event.attempt - 1) + " of " + std::to_string(retries) +
                          ", send " + std::to_string(event.attempt);
            resent.extra["attempt"] = event.attempt;
            resent.extra["retries"] = retries;
            printer.event(resent);
            captured(false, Peer{static_cast<std::uint32_t>(event.ip), event.port}, bytes);
            return;
        }
        case MUTUAL_TRACE_SEND_FAILED:
            // Called without requestLock, since showSendFailed() takes it itself and one thread
            // must not lock a std::mutex twice.
            showSendFailed(event, bytes);
            return;
        case MUTUAL_TRACE_NOT_ANSWER: {
            std::lock_guard<std::mutex> guard(requestLock);
            // Sent once, the request is in no queue of the library, so its
            // answer always answers nothing there: the tool takes it as the
            // answer instead, and shows one outcome for it.
            const Delivery asDelivered{false, bytes, Peer{static_cast<std::uint32_t>(event.ip), event.port}, {}};
            if (inFlight && requestOptions.retries == 0 && answers(requestBytes, requestPeer, asDelivered)) {
                return;
            }
            // Kept rather than printed: showDelivery() shows it on the caller's thread, after the
            // line of the frame it speaks of. The limit of 64 keeps a talkative peer from growing
            // the list without bound.
            if (inFlight && notAnswers.size() < kMaxNotAnswers) {
                notAnswers.push_back({Peer{static_cast<std::uint32_t>(event.ip), event.port}, bytes, event.detail});
            }
            return;
        }
        default:
            showDropped(event, bytes);
            return;
    }
}

void Host::showDropped(const MutualTraceEvent& event, const Frame& bytes) {
    const DropWords words = dropWords(event.reason, protocol);
    const Peer from{static_cast<std::uint32_t>(event.ip), event.port};
    Event dropped = frameEvent("dropped", true, from, bytes);
    // The bytes may form no frame, so their fields are not decoded.
    dropped.decoded = false;
    // A datagram too long for the engine's buffer shows its whole length
    // where the system told it; the bytes are its first 256.
    const int length = std::max(event.size, static_cast<int>(bytes.size()));
    dropped.text = "dropped from " + peerLabel(from) + ": " + plural(length, "byte") + ", " + words.words;
    // Added just for a cut datagram: with 300 bytes received and 256 kept, length is 300. With
    // size at 0, length is the count of the bytes at hand and nothing is added.
    if (length > static_cast<int>(bytes.size())) {
        dropped.extra["length"] = length;
    }
    dropped.bytesOnlyVerbose = true;
    dropped.extra["reason"] = words.reason;
    dropped.extra["detail"] = words.words;
    printer.event(dropped);
    captured(true, from, bytes, length);
}

void Host::showSendFailed(const MutualTraceEvent& event, const Frame& bytes) {
    const Peer to{static_cast<std::uint32_t>(event.ip), event.port};
    const std::string error = mutual::platform::udpErrorText(event.error);
    Event failed = frameEvent("send_failed", false, to, bytes);
    failed.text = "send failed to " + peerLabel(to) + ": " + error;
    failed.extra["error"] = error;
    failed.extra["error_code"] = event.error;
    std::lock_guard<std::mutex> guard(requestLock);
    // The send number is known for the request in flight; a failure of another frame goes without
    // one.
    if (inFlight && bytes == requestBytes) {
        failed.note = "send " + std::to_string(attempt.load());
        failed.extra["attempt"] = attempt.load();
    }
    printer.event(failed);
}

// Runs with requestLock held by showDelivery(), so it may read requestPeer and requestBytes but
// must not lock again.
void Host::showNotAnswer(const NotAnswer& notAnswer) {
    std::string reason;
    std::string words;
    switch (notAnswer.reason) {
        case MUTUAL_NOT_ANSWER_NO_REQUEST:
            // The same UDP host on another port gets its own reason, naming both ports. A
            // requestPeer.ip of 0 means a serial request, where ports are not compared.
            if (requestPeer.ip != 0 && notAnswer.from.ip == requestPeer.ip && notAnswer.from.port != requestPeer.port) {
                reason = "other_port";
                words = "it came from port " + std::to_string(hostPort(notAnswer.from.port)) +
                        ", the request went to port " + std::to_string(hostPort(requestPeer.port));
            } else {
                reason = "no_request";
                words = "no request is in flight to " + peerLabel(notAnswer.from);
            }
            break;
        case MUTUAL_NOT_ANSWER_OTHER_COMMAND:
            reason = "other_command";
            words = "command type " + hexText(&notAnswer.bytes[protocol.frameRules().cmdTypeOffset()], 1) +
                    " does not answer the request's " +
                    hexText(&requestBytes[protocol.frameRules().cmdTypeOffset()], 1);
            break;
        default:
            reason = "not_head";
            words = "it answers a request queued behind the one in flight";
            break;
    }
    Event event = frameEvent("not_answer", true, notAnswer.from, notAnswer.bytes);
    event.text = "not the answer: " + words;
    event.bytesOnlyVerbose = true;
    event.extra["reason"] = reason;
    event.extra["detail"] = words;
    printer.event(event);
}

void Host::showDelivery(const Delivery& delivery) {
    Event received = frameEvent("received", true, delivery.from, delivery.bytes);
    const std::string checksum = protocol.checksumProblem(delivery.bytes);
    if (!checksum.empty()) {
        received.note = checksum;
        received.extra["checksum_ok"] = false;
    }
    printer.event(received);
    captured(true, delivery.from, delivery.bytes);
    {
        std::lock_guard<std::mutex> guard(requestLock);
        // Prints noted non-answers up to the one for this delivery. With A, B and C noted and B
        // delivered, A and B are printed and C waits for its own delivery. If no entry has these
        // bytes, the list is emptied.
        while (!notAnswers.empty()) {
            const NotAnswer first = notAnswers.front();
            notAnswers.pop_front();
            showNotAnswer(first);
            if (first.bytes == delivery.bytes) {
                break;
            }
        }
    }
    const std::uint8_t cmdType = protocol.cmdType(delivery.bytes.data());
    // The line is rebuilt by answerTo() from the delivered bytes. For Kiv, isRequest() means just
    // what the engine acknowledges; custom frames get no such line.
    if (protocol.isKiv() && protocol.isRequest(cmdType)) {
        // The engine wrote it once the delivery was posted.
        Event ack = frameEvent("acknowledged", false, delivery.from, protocol.answerTo(delivery.bytes.data()));
        ack.note = "acknowledgement";
        printer.event(ack);
        captured(false, delivery.from, ack.bytes);
    }
}

void Host::showOutcome(const Outcome& outcome, const Frame& request, Peer peer, const RequestOptions& options) {
    // Both tables are indexed by outcome.result, so their order must follow the enum, and a new
    // result needs an entry in each. They differ in one word: sent_once for the event, sent for
    // the result.
    static const char* const kinds[] = {"answered", "given_up", "no_answer", "sent_once", "interrupted", "refused"};
    static const char* const outcomes[] = {"answered", "given_up", "no_answer", "sent", "interrupted", "refused"};
    if (outcome.result == Outcome::interrupted) {
        return;  // the subcommand says so once
    }
    json::Result result;
    result.outcome = outcomes[outcome.result];
    result.request = request;
    result.sends = outcome.sends;
    result.milliseconds = outcome.seconds * 1000;
    if (outcome.result == Outcome::answered) {
        result.answer = outcome.answer;
    }
    Event event;
    event.kind = kinds[outcome.result];
    event.who = who;
    event.level = kOutcomeLevel;
    event.text = describe(outcome, options);
    event.extra = json::resultObject(result);
    const json::Place place = placeOf(peer);
    event.extra["peer"] = place.peer;
    event.extra["transport"] = place.transport;
    event.extra["protocol"] = protocol.isKiv() ? "kiv" : "custom";
    printer.event(event);
}

// Compares the command type first, then the peer; a serial request is matched by any serial
// delivery, as a Host has one line. It takes no lock, because traced() calls it while holding
// requestLock.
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

namespace {

const char* refusalWords(int result) {
    switch (result) {
        case MUTUAL_SEND_NOT_STARTED:
            return "not started";
        case MUTUAL_SEND_TOO_LONG:
            return "1024 bytes or more";
        case MUTUAL_SEND_NULL_DATA:
            return "no data";
        case MUTUAL_SEND_NO_MEMORY:
            return "no memory";
        case MUTUAL_SEND_PEERS_BUSY:
            return "every peer channel busy";
        case MUTUAL_SEND_QUEUE_FULL:
            return "the peer's queue is full";
        default:
            return "unknown reason";
    }
}

}  // namespace

void Host::watchLog() {
    // The loss is told once for each Host: logLossSaid is set below before the reason is looked
    // up. next() calls this on every turn of its loop, hence the time check that follows.
    if (logLossSaid || !exchange) {
        return;
    }
    // The counters are read under the engine's locks: once a slice is enough.
    const Clock::time_point now = Clock::now();
    if (now - logWatchedAt < std::chrono::milliseconds(kSliceMs)) {
        return;
    }
    logWatchedAt = now;
    const MutualCounters counters = exchange->getCounters();
    if (counters.logLinesLost == 0) {
        return;
    }
    logLossSaid = true;
    const std::string file = todaysLogFile(logFolder);
    const std::string why = whyNotWritable(file);
    Event event;
    event.kind = "log_lost";
    event.who = who;
    event.level = kOutcomeLevel;
    event.text = "cannot write the log " + file + ": " + why + "; its lines are lost";
    event.extra["file"] = file;
    event.extra["error"] = why;
    event.extra["lines_lost"] = counters.logLinesLost;
    // In JSON style the loss goes out both as an event and as a notice; otherwise the notice alone
    // tells it.
    if (printer.style().json) {
        printer.event(event);
    }
    printer.notice((who.empty() ? "" : who + ": ") + event.text);
}

std::string Host::logSummary() const {
    if (!exchange) {
        return "";
    }
    const std::uint64_t lost = exchange->getCounters().logLinesLost;
    if (lost == 0) {
        return "";
    }
    // Starts with a semicolon so that it can be appended to another line: 3 lost lines give "; 3
    // log lines lost".
    return "; " + std::to_string(lost) + (lost == 1 ? " log line" : " log lines") + " lost";
}

void Host::captured(bool incoming, Peer peer, const Frame& bytes, int wireLength) {
    // Reached from the caller's thread and, through traced(), from the engine's threads, so the
    // capture object has to bear calls from both.
    if (capture == nullptr) {
        return;
    }
    const int length = static_cast<int>(bytes.size());
    if (peer.ip != 0) {
        // wireLength can exceed the bytes at hand, as for a 300-byte datagram cut to 256; a serial
        // capture gets the bytes alone.
        capture->udp(incoming, peer.ip, peer.port, localPort, bytes.data(), length, wireLength);
    } else {
        capture->serial(incoming, peer.port, protocol, bytes.data(), length);
    }
}

std::string describe(const Outcome& outcome, const RequestOptions& options) {
    switch (outcome.result) {
        case Outcome::answered:
            // With 2.35 seconds and 2 sends this reads "answered in 2.35 s, after 2 sends, by" and
            // then the answer in hex.
            return "answered in " + fixed(outcome.seconds, 2) + " s, after " + plural(outcome.sends, "send") +
                   ", by " + hexText(outcome.answer.data(), static_cast<int>(outcome.answer.size()));
        case Outcome::givenUp:
            return "given up after " + plural(outcome.sends, "send") + " (" + fixed(outcome.seconds, 1) + " s)";
        case Outcome::notExpected:
            return "sent once; its command type expects no answer";
        case Outcome::interrupted:
            return "interrupted";
        case Outcome::refused:
            return std::string("not sent: the library refused it (") + refusalWords(outcome.refusal) + ")";
        // Left to the lines after the switch, where the text depends on whether retries were asked
        // for.
        case Outcome::noAnswer:
            break;
    }
    if (options.retries == 0) {
        return "no answer within " + fixed(outcome.seconds, 1) + " s";
    }
    return "neither answered nor given up within " + fixed(outcome.seconds, 1) + " s";
}

}  // namespace cli
