#include "engine/mutual_engine.h"

#include <chrono>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "engine/shared_log.h"
#include "platform/udp.h"
#include "platform/window.h"

namespace mutual {

namespace {

// The engine's own log texts, in code page 936.
constexpr const char kUdpOpened[] =
    "\xB4\xF2\xBF\xAA"
    "udp"
    "\xB3\xC9\xB9\xA6";  // 打开udp成功
constexpr const char kUdpFailed[] =
    "\xB4\xF2\xBF\xAA"
    "udp"
    "\xCA\xA7\xB0\xDC";                                                                     // 打开udp失败
constexpr const char kSerialOpened[] = "\xB4\xF2\xBF\xAA\xB4\xAE\xBF\xDA\xB3\xC9\xB9\xA6";  // 打开串口成功
constexpr const char kSerialFailed[] = "\xB4\xF2\xBF\xAA\xB4\xAE\xBF\xDA\xCA\xA7\xB0\xDC";  // 打开串口失败

constexpr unsigned int kEventMask = 0xFFFF;
// The pool's largest packet holds 1023 bytes.
constexpr unsigned int kLongestSend = 1023;
constexpr unsigned int kHighestComNumber = 255;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               platform::MonotonicClock::now().time_since_epoch())
        .count();
}

std::uint32_t elapsedSince(std::int64_t takenAtMs) {
    const std::int64_t elapsed = nowMs() - takenAtMs;
    return elapsed <= 0 ? 0 : elapsed >= 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(elapsed);
}
constexpr int kErrorShift = 16;

}  // namespace

using Guard = std::lock_guard<platform::RecursiveMutex>;

MutualEngine::MutualEngine(const FrameRules& rules)
    : log("mutualLog", "m"), rules(rules), udpBatch(new UdpBatch) {}

MutualEngine::~MutualEngine() { shutdown(); }

bool MutualEngine::start(HWND wnd, UINT msg) {
    std::lock_guard<platform::Mutex> turn(lifecycleLock);
    userWnd = wnd;
    userMsg = msg;
    return startThreadAndLog();
}

bool MutualEngine::start() {
    std::lock_guard<platform::Mutex> turn(lifecycleLock);
    return startThreadAndLog();
}

bool MutualEngine::startThreadAndLog() {
    // A thread told to end by close() still drains its queue; a new one can
    // only start once it is gone.
    if (endRequested.exchange(false)) {
        window.waitThread();
    }
    if (window.beginThread() != 0) {
        return false;
    }
    Guard guard(engineLock);
    acceptingSends = true;
    if (groupLog == nullptr) log.open();
    return true;
}

void MutualEngine::close() {
    std::lock_guard<platform::Mutex> turn(lifecycleLock);
    if (!window.isRunning()) {
        return;
    }
    {
        // From here every send is refused, so nothing joins the queues that
        // are given up now.
        Guard guard(engineLock);
        acceptingSends = false;
        giveUpQueued();
    }
    closeUdp();
    closeSerial();
    {
        Guard guard(engineLock);
        log.close();
    }
    platform::killWindowTimer(getWnd(), kRetryTimerId);
    if (window.endThread()) {
        endRequested = true;
    }
}

bool MutualEngine::isStart() const { return window.isRunning(); }

void MutualEngine::setLogFolder(const char* folder) {
    Guard guard(engineLock);
    log.setPath(folder);
}

void MutualEngine::setLogFileLimit(std::uint64_t bytes) {
    Guard guard(engineLock);
    log.setMaxFileBytes(bytes);
}

void MutualEngine::shutdown() {
    std::lock_guard<platform::Mutex> turn(lifecycleLock);
    userWnd = nullptr;
    {
        Guard guard(engineLock);
        acceptingSends = false;
    }
    closeUdp();
    {
        Guard guard(engineLock);
        log.close();
    }
    closeSerial();
    if (window.isRunning()) {
        platform::killWindowTimer(getWnd(), kRetryTimerId);
        window.endThread();
    }
    window.waitThread();
    endRequested = false;
    Guard guard(engineLock);
    releaseWaitingOutcomes();
}

bool MutualEngine::openUdp(std::uint16_t port) {
    Guard guard(engineLock);
    if (udp.isOpen()) {
        return true;
    }
    localIp = getLocalIP();
    localPort = base::toNetworkOrder16(port);
    const bool opened = udp.open(port, getWnd(), kSocketMessage);
    if (opened && broadcastAllowed) {
        udp.allowBroadcast(true);
    }
    writeText(opened ? kUdpOpened : kUdpFailed);
    return opened;
}

bool MutualEngine::closeUdp() {
    Guard guard(engineLock);
    if (!udp.isOpen()) {
        return false;
    }
    udp.close();
    return true;
}

bool MutualEngine::isOpenUdp() {
    Guard guard(engineLock);
    return udp.isOpen();
}

bool MutualEngine::openSerial(unsigned int comNumber, unsigned int baudRate) {
    Guard guard(engineLock);
    if (serial.isOpen()) {
        return true;
    }
    if (comNumber < 1 || comNumber > kHighestComNumber) {
        writeText(kSerialFailed);  // refused, never cut to its low bits
        return false;
    }
    // The reader starts inside open and waits for the engine lock before it
    // handles its first chunk, so the serial channel is in place by then.
    if (!serial.open(static_cast<unsigned char>(comNumber), baudRate)) {
        writeText(kSerialFailed);
        return false;
    }
    auto* channel = new PeerChannel();
    channel->ip = 0;
    channel->port = static_cast<std::uint16_t>(comNumber);
    if (!table.addChannel(channel)) {
        delete channel;  // the serial peer is served as any other peer then
    }
    writeText(kSerialOpened);
    return true;
}

bool MutualEngine::closeSerial() {
    // Not under the engine lock: close joins the reader, which may be waiting
    // for that lock.
    if (!serial.isOpen()) {
        return false;
    }
    serial.close();
    return true;
}

bool MutualEngine::isOpenSerial() const { return serial.isOpen(); }

void MutualEngine::sendReq(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                            unsigned char retries, unsigned char interval) {
    takeRequest(static_cast<std::uint32_t>(ip), port, data, length, retries, interval, nullptr, true);
}

void MutualEngine::sendRsp(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length) {
    sendResponse(ip, port, data, length);
}

int MutualEngine::sendRequest(unsigned long ip, unsigned short port, const unsigned char* data,
                               unsigned short length, unsigned char retries, unsigned char interval,
                               std::uint32_t* requestId) {
    if (requestId != nullptr) {
        *requestId = 0;
    }
    return takeRequest(static_cast<std::uint32_t>(ip), port, data, length, retries, interval, requestId, false);
}

// What no send may carry, refused before the engine lock is taken.
int MutualEngine::refuseArguments(const unsigned char* data, unsigned short length) {
    if (data == nullptr && length > 0) {
        return refuseSend(MUTUAL_SEND_NULL_DATA);
    }
    if (length > kLongestSend) {
        return refuseSend(MUTUAL_SEND_TOO_LONG);
    }
    return MUTUAL_SEND_TAKEN;
}

int MutualEngine::sendResponse(unsigned long ip, unsigned short port, const unsigned char* data,
                                unsigned short length) {
    if (const int refused = refuseArguments(data, length)) {
        return refused;
    }
    Guard guard(engineLock);
    if (!acceptingSends) {
        return refuseSend(MUTUAL_SEND_NOT_STARTED);
    }
    sendRaw(static_cast<std::uint32_t>(ip), port, data, length);
    return MUTUAL_SEND_TAKEN;
}

// The request goes onto its peer's channel here, on the caller's thread, as
// the timer pass would put it there: nothing stands between the call and the
// channel that could drop it. giveUpRefused: the unchecked form, whose
// caller sees a request refused once it had a packet only as a give-up.
int MutualEngine::takeRequest(std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                               unsigned short length, unsigned char retries, unsigned char interval,
                               std::uint32_t* requestId, bool giveUpRefused) {
    if (const int refused = refuseArguments(data, length)) {
        return refused;
    }
    Guard guard(engineLock);
    if (!acceptingSends) {
        return refuseSend(MUTUAL_SEND_NOT_STARTED);
    }
    if (retries == 0) {
        sendRaw(ip, port, data, length);  // sent once, queued nowhere
        return MUTUAL_SEND_TAKEN;
    }
    // Null only when every channel has requests queued and the table is full.
    PeerChannel* channel = table.channelForRequest(ip, port);
    int refusal = MUTUAL_SEND_TAKEN;
    if (channel == nullptr) {
        refusal = MUTUAL_SEND_PEERS_BUSY;
    } else if (queueLimit != 0 && channel->requests.size() >= queueLimit) {
        refusal = MUTUAL_SEND_QUEUE_FULL;
    }
    if (refusal != MUTUAL_SEND_TAKEN && !giveUpRefused) {
        return refuseSend(refusal);
    }
    CPacket* packet = pool.take(length);
    if (packet == nullptr) {
        return refuseSend(MUTUAL_SEND_NO_MEMORY);
    }
    if (length > 0) {
        std::memcpy(packet->data, data, length);
    }
    packet->length = length;
    packet->ip = ip;
    packet->port = port;
    packet->retries = retries;
    packet->interval = interval;
    if (refusal != MUTUAL_SEND_TAKEN) {
        refuseSend(refusal);
        giveUpWith(packet, MUTUAL_OUTCOME_GIVEN_UP, 0);
        return refusal;
    }
    if (requestId != nullptr) {
        Tracked record;
        record.info.requestId = ++lastRequestId == 0 ? ++lastRequestId : lastRequestId;
        record.takenAtMs = nowMs();
        try {
            track(packet, record);
        } catch (const std::bad_alloc&) {
            pool.give(packet);
            return refuseSend(MUTUAL_SEND_NO_MEMORY);
        }
        *requestId = record.info.requestId;
    }
    // A channel with no memory for the queue's entry refuses the request;
    // that is a refusal, told once, to the caller.
    if (!queueOnChannel(channel, packet)) {
        if (giveUpRefused) {
            giveUpWith(packet, MUTUAL_OUTCOME_GIVEN_UP, 0);
        } else {
            if (requestId != nullptr) {
                *requestId = 0;
            }
            dropPacket(packet);
        }
        return refuseSend(MUTUAL_SEND_NO_MEMORY);
    }
    counters.requestsQueued.add();
    counters.deepestQueue.raiseTo(channel->requests.size());
    return MUTUAL_SEND_TAKEN;
}

int MutualEngine::refuseSend(int result) {
    // By MutualSendResult; null data keeps its older counter.
    Counter* const byReason[] = {nullptr,
                                 &counters.sendsRefusedNotStarted,
                                 &counters.sendsRefusedTooLong,
                                 &counters.sendsRefused,
                                 &counters.sendsRefusedNoMemory,
                                 &counters.sendsRefusedPeersBusy,
                                 &counters.sendsRefusedQueueFull};
    if (result > 0 && static_cast<std::size_t>(result) < sizeof byReason / sizeof byReason[0]) {
        byReason[result]->add();
    }
    return result;
}

void MutualEngine::setQueueLimit(std::size_t requestsPerPeer) {
    Guard guard(engineLock);
    queueLimit = requestsPerPeer;
}

void MutualEngine::setAckOnCommit(bool on) {
    Guard guard(engineLock);
    ackOnCommit = on;
}

// Under the engine lock.
void MutualEngine::giveUpQueued() {
    std::uint32_t sends = 0;
    while (CPacket* request = table.takeQueuedRequest(&sends)) {
        counters.requestsClosed.add();
        giveUpWith(request, MUTUAL_OUTCOME_CLOSED, sends);
    }
}

// Under the engine lock. May throw std::bad_alloc; nothing is noted then.
void MutualEngine::track(const CPacket* packet, const Tracked& record) {
    std::lock_guard<platform::Mutex> lock(trackedLock);
    if (!record.commitKey.empty()) {
        ++uncommitted[record.commitKey];
    }
    try {
        tracked[packet] = record;
    } catch (...) {
        if (!record.commitKey.empty() && --uncommitted[record.commitKey] == 0) {
            uncommitted.erase(record.commitKey);
        }
        throw;
    }
    trackedCount.store(tracked.size(), std::memory_order_relaxed);
    if (!record.commitKey.empty()) {
        counters.deliveriesAwaitingCommit.add();
    }
}

void MutualEngine::forget(const CPacket* packet) {
    if (trackedCount.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard<platform::Mutex> lock(trackedLock);
    auto found = tracked.find(packet);
    if (found == tracked.end()) {
        return;
    }
    if (!found->second.commitKey.empty()) {
        auto copies = uncommitted.find(found->second.commitKey);
        if (copies != uncommitted.end() && --copies->second == 0) {
            uncommitted.erase(copies);
        }
        counters.deliveriesAwaitingCommit.set(counters.deliveriesAwaitingCommit.get() - 1);
    }
    tracked.erase(found);
    trackedCount.store(tracked.size(), std::memory_order_relaxed);
}

void MutualEngine::dropPacket(CPacket* packet) {
    forget(packet);
    pool.give(packet);
}

// The outcome of a numbered request, noted on its packet (a give-up), or
// copied to *out and forgotten (the response that answered it carries it).
// A request without a number is left alone.
void MutualEngine::trackOutcome(const CPacket* request, int outcome, std::uint32_t sends,
                                 MutualDeliveryInfo* out) {
    if (trackedCount.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard<platform::Mutex> lock(trackedLock);
    auto found = tracked.find(request);
    if (found == tracked.end()) {
        return;
    }
    MutualDeliveryInfo& info = found->second.info;
    info.outcome = outcome;
    info.sends = sends;
    info.elapsedMs = elapsedSince(found->second.takenAtMs);
    if (out != nullptr) {
        *out = info;
        tracked.erase(found);
        trackedCount.store(tracked.size(), std::memory_order_relaxed);
    }
}

bool MutualEngine::getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {
    if (packet == nullptr || info == nullptr) {
        return false;
    }
    {
        std::lock_guard<platform::Mutex> lock(trackedLock);
        auto found = tracked.find(packet);
        if (found != tracked.end()) {
            const MutualDeliveryInfo& known = found->second.info;
            if (known.outcome == MUTUAL_OUTCOME_NONE && known.awaitingCommit == 0) {
                return false;  // a request still queued: not the application's
            }
            *info = known;
            return true;
        }
    }
    if (!pool.isOut(packet)) {
        return false;
    }
    *info = MutualDeliveryInfo{};
    return true;
}

bool MutualEngine::commitPacket(CPacket* packet) {
    if (packet == nullptr) {
        return false;
    }
    Guard guard(engineLock);
    bool awaiting = false;
    {
        std::lock_guard<platform::Mutex> lock(trackedLock);
        auto found = tracked.find(packet);
        if (found != tracked.end()) {
            if (found->second.info.outcome == MUTUAL_OUTCOME_NONE && found->second.info.awaitingCommit == 0) {
                return false;  // a request still queued
            }
            awaiting = found->second.info.awaitingCommit != 0;
        }
    }
    if (!pool.isOut(packet)) {
        return false;  // another object's packet, or one given back already
    }
    if (awaiting) {
        unsigned char ack[kRecvBufferSize];
        rules.buildAck(packet->data, ack);
        sendRaw(packet->ip, packet->port, ack, static_cast<unsigned short>(rules.ackLength()));
        counters.acksSent.add();
        counters.acksOnCommit.add();
    }
    forget(packet);
    pool.give(packet);
    return true;
}

bool MutualEngine::recoverPacket(CPacket* packet) {
    // Another engine's packet goes home to its own pool; one that no pool
    // made, or one given back twice, is refused and counted.
    if (packet == nullptr) {
        return false;
    }
    forget(packet);
    return pool.giveToOwner(packet);
}

void MutualEngine::releasePacket(CPacket* packet) { pool.give(packet); }

void MutualEngine::sendHead(const PeerChannel* channel, const CPacket* head) {
    sendRaw(channel->ip, channel->port, head->data, head->length);
}

bool MutualEngine::queueOnChannel(PeerChannel* channel, CPacket* request) {
    const QueueResult queued = table.queueRequest(channel, request);
    if (queued == QueueResult::sendNow) {
        sendHead(channel, request);
    }
    return queued != QueueResult::refused;
}

void MutualEngine::runPass() {
    table.beginPass();
    PassStep step;
    while (table.nextStep(&step)) {
        if (step.kind == PassStep::Kind::resend) {
            traceExchange(MUTUAL_TRACE_RESENT, step.channel->ip, step.channel->port, step.request->data,
                          step.request->length, step.attempt, 0, 0);
            sendHead(step.channel, step.request);
            continue;
        }
        if (step.next != nullptr) {
            sendHead(step.channel, step.next);
        }
        giveUp(step.request);
    }
}

void MutualEngine::sendRaw(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned short length) {
    if (ip != 0) {
        if (!udp.isOpen()) {
            return;
        }
        sendUdp(ip, port, data, length);
        logFrame(false, ip, port, data, length);
    } else if (serial.isOpen()) {
        // One serial port: the port argument selects nothing.
        sendSerial(data, length);
        counters.serialFramesSent.add();
        logFrame(false, 0, getSerialId(), data, length);
    }
}

std::size_t MutualEngine::pendingRequests() {
    Guard guard(engineLock);
    return table.queuedRequests();
}

void MutualEngine::setPeerLimit(std::size_t limit) {
    Guard guard(engineLock);
    table.setChannelLimit(limit);
}

std::size_t MutualEngine::channelCount() {
    Guard guard(engineLock);
    return table.channels.size();
}

bool MutualEngine::isResponse(const CPacket* request, unsigned char cmdType) const {
    if (request->length <= rules.cmdTypeOffset()) {
        return false;
    }
    return rules.answers(getCmdType(request->data), cmdType);
}

void MutualEngine::giveUp(CPacket* request) {
    giveUpWith(request, MUTUAL_OUTCOME_GIVEN_UP, std::uint32_t{request->retries} + 1);
}

void MutualEngine::giveUpWith(CPacket* request, int outcome, std::uint32_t sends) {
    const HWND wnd = userWnd;
    if (wnd == nullptr) {
        dropPacket(request);  // nobody to tell
        return;
    }
    // Noted before the post: the application may read it at once.
    trackOutcome(request, outcome, sends, nullptr);
    if (!postWaitingOutcomes() || !postToApplication(wnd, kRequestGivenUp, request)) {
        keepOutcome(kRequestGivenUp, request);
    }
}

// The channel's head when the response answers it, else the head of the
// broadcast channel of its port when that one answers.
Answered MutualEngine::matchResponse(PeerChannel* channel, unsigned char cmdType) {
    if (channel->head() != nullptr && isResponse(channel->head(), cmdType)) {
        return table.completeHead(channel);
    }
    PeerChannel* broadcast = table.broadcastFallback(channel);
    if (broadcast != nullptr && isResponse(broadcast->head(), cmdType)) {
        return table.completeHead(broadcast);
    }
    return Answered{};
}

bool MutualEngine::finishAnswered(const Answered& done, MutualDeliveryInfo* info) {
    *info = MutualDeliveryInfo{};
    info->outcome = MUTUAL_OUTCOME_NONE;
    trackOutcome(done.request, MUTUAL_OUTCOME_ANSWERED, done.sends, info);
    releasePacket(done.request);
    if (done.next != nullptr) {
        sendHead(done.channel, done.next);
    }
    return info->outcome == MUTUAL_OUTCOME_ANSWERED;
}

MutualCounters MutualEngine::getCounters() {
    MutualCounters out{};
    out.udpFramesReceived = counters.udpFramesReceived.get();
    out.udpFramesSent = counters.udpFramesSent.get();
    out.udpSendFailures = counters.udpSendFailures.get();
    out.serialFramesReceived = counters.serialFramesReceived.get();
    out.serialFramesSent = counters.serialFramesSent.get();
    out.droppedInvalidLength = counters.droppedInvalidLength.get();
    out.droppedOwnDatagram = counters.droppedOwnDatagram.get();
    out.droppedTooLong = counters.droppedTooLong.get();
    out.droppedSerialBytes = counters.droppedSerialBytes.get();
    out.acksSent = counters.acksSent.get();
    out.acksWithheld = counters.acksWithheld.get();
    out.requestsQueued = counters.requestsQueued.get();
    out.requestsResent = table.requestsResent();
    out.requestsAnswered = table.requestsAnswered();
    out.requestsGivenUp = table.requestsGivenUp();
    out.postsRefused = counters.postsRefused.get();
    out.outcomesWaiting = counters.outcomesWaiting.get();
    out.deepestQueue = counters.deepestQueue.get();
    out.packetsMade = pool.made();
    out.packetsOut = pool.outstanding();
    out.sendsRefused = counters.sendsRefused.get();
    out.packetsRefused = pool.refusedGives();
    out.framesPastPeerLimit = table.framesPastLimit();
    out.requestsPastPeerLimit = table.requestsRefusedAtLimit();
    out.allocationFailures =
        counters.allocationFailures.get() + table.allocationFailures() + pool.allocationFailures();
    out.serialWritesFailed = serial.writesFailed();
    out.logLinesLost = log.linesLost();
    out.logLinesOverLimit = log.linesOverLimit();
    out.sendsRefusedNotStarted = counters.sendsRefusedNotStarted.get();
    out.sendsRefusedTooLong = counters.sendsRefusedTooLong.get();
    out.sendsRefusedNoMemory = counters.sendsRefusedNoMemory.get();
    out.sendsRefusedPeersBusy = counters.sendsRefusedPeersBusy.get();
    out.sendsRefusedQueueFull = counters.sendsRefusedQueueFull.get();
    out.requestsClosed = counters.requestsClosed.get();
    out.acksOnCommit = counters.acksOnCommit.get();
    out.deliveriesAwaitingCommit = counters.deliveriesAwaitingCommit.get();
    out.repeatsAwaitingCommit = counters.repeatsAwaitingCommit.get();
    return out;
}

void MutualEngine::setTraceHook(MutualTraceHook hook, void* context) {
    Guard guard(engineLock);
    traceHook = hook;
    traceContext = context;
}

void MutualEngine::setTraceEvents(unsigned int events) {
    Guard guard(engineLock);
    traceEvents = events;
}

bool MutualEngine::setBroadcast(bool allow) {
    Guard guard(engineLock);
    broadcastAllowed = allow;
    return !udp.isOpen() || udp.allowBroadcast(allow);
}

void MutualEngine::trace(MutualTraceReason reason, std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                          int length, int size) {
    if (traceHook == nullptr || (traceEvents & MUTUAL_TRACE_DROPS) == 0) {
        return;
    }
    const MutualTraceEvent event{reason, ip, port, data, length, 0, 0, 0, size};
    traceHook(traceContext, &event);
}

void MutualEngine::traceExchange(MutualTraceReason reason, std::uint32_t ip, std::uint16_t port,
                                  const unsigned char* data, int length, int attempt, int error, int detail) {
    if (traceHook == nullptr || (traceEvents & MUTUAL_TRACE_EXCHANGES) == 0) {
        return;
    }
    const MutualTraceEvent event{reason, ip, port, data, length, attempt, error, detail, 0};
    traceHook(traceContext, &event);
}

int MutualEngine::notAnswerReason(const PeerChannel* channel, unsigned char cmdType) {
    if (channel->requests.empty()) {
        return MUTUAL_NOT_ANSWER_NO_REQUEST;
    }
    for (std::size_t i = 1; i < channel->requests.size(); ++i) {
        if (isResponse(channel->requests[i], cmdType)) {
            return MUTUAL_NOT_ANSWER_NOT_HEAD;
        }
    }
    return MUTUAL_NOT_ANSWER_OTHER_COMMAND;
}

void MutualEngine::onCreate(HWND window) { platform::setWindowTimer(window, kRetryTimerId, kRetryPeriodMs); }

void MutualEngine::onTimer(UINT id) {
    if (id != kRetryTimerId) {
        return;
    }
    Guard guard(engineLock);
    postWaitingOutcomes();
    runPass();
    // A read notification that met a full queue is lost, and Winsock makes
    // no other until a read: ask again while data waits.
    udp.renotify(getWnd(), kSocketMessage);
    // A crash loses at most one pass of log lines; tail -f follows the file.
    log.flush();
    if (groupLog != nullptr) groupLog->flush();
}

void MutualEngine::onMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case kSocketMessage:
            onSocketMessage(wParam, lParam);
            break;
        case kSendMessage:
            onSendMessage(wParam, reinterpret_cast<CPacket*>(lParam));
            break;
        default:
            onOtherMessage(msg, wParam, lParam);
            break;
    }
}

// Every datagram that waits, up to a batch: each is handled in order as if
// alone (logged, matched, delivered), but what the engine sends meanwhile
// goes out at the end, together.
void MutualEngine::onSocketMessage(WPARAM, LPARAM lParam) {
    const auto bits = static_cast<unsigned long>(lParam);
    if (((bits >> kErrorShift) & kEventMask) != 0 || (bits & kEventMask) != FD_READ) {
        return;
    }
    // The application is woken once the batch's acknowledgements are sent
    // and the engine lock is released, which its first call takes.
    const platform::DeferredWakes wakeAfterSending;
    Guard guard(engineLock);
    if (!udp.isOpen()) {
        return;
    }
    UdpBatch& batch = *udpBatch;
    const int count = udp.receiveBatch(batch.received, kUdpBatchSize);
    batch.collecting = true;
    for (int i = 0; i < count; ++i) {
        handleDatagram(batch.received[i]);
    }
    batch.collecting = false;
    sendWaitingDatagrams();
}

void MutualEngine::handleDatagram(const platform::ReceivedDatagram& datagram) {
    if (datagram.length > 0) {
        onUdpData(datagram.buffer, datagram.length, datagram.ip, datagram.port);
    } else if (datagram.length == UdpSocket::kTooLong) {
        counters.droppedTooLong.add();
        trace(MUTUAL_DROP_TOO_LONG, datagram.ip, datagram.port, datagram.buffer, kRecvBufferSize, datagram.size);
    }
}

// Under the engine lock, the socket open.
void MutualEngine::sendUdp(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned short length) {
    UdpBatch& batch = *udpBatch;
    if (!batch.collecting || length > kRecvBufferSize) {
        sendWaitingDatagrams();  // whatever waits goes first
        const int result = udp.send(data, length, ip, port);
        countUdpSend(ip, port, data, length, result, result < 0 ? UdpSocket::lastError() : 0);
        return;
    }
    if (batch.outgoingCount == kUdpBatchSize) {
        sendWaitingDatagrams();
    }
    const int slot = batch.outgoingCount++;
    if (length > 0) {
        std::memcpy(batch.outgoingBytes[slot], data, length);
    }
    platform::OutgoingDatagram& out = batch.outgoing[slot];
    out.data = batch.outgoingBytes[slot];
    out.length = length;
    out.ip = ip;
    out.port = port;
}

void MutualEngine::sendWaitingDatagrams() {
    UdpBatch& batch = *udpBatch;
    if (batch.outgoingCount == 0) {
        return;
    }
    udp.sendBatch(batch.outgoing, batch.outgoingCount);
    for (int i = 0; i < batch.outgoingCount; ++i) {
        const platform::OutgoingDatagram& sent = batch.outgoing[i];
        countUdpSend(sent.ip, sent.port, sent.data, sent.length, sent.result, sent.error);
    }
    batch.outgoingCount = 0;
}

void MutualEngine::countUdpSend(std::uint32_t ip, std::uint16_t port, const unsigned char* data, int length,
                                 int result, int error) {
    if (result < 0) {
        counters.udpSendFailures.add();
        traceExchange(MUTUAL_TRACE_SEND_FAILED, ip, port, data, length, 0, error, 0);
    } else {
        counters.udpFramesSent.add();
    }
}

// Sends no longer come this way; whatever packet a stray message carries
// goes back to the pool, so that none is lost.
void MutualEngine::onSendMessage(WPARAM, CPacket* packet) {
    if (packet != nullptr) {
        Guard guard(engineLock);
        releasePacket(packet);
    }
}

void MutualEngine::onUdpData(const unsigned char* data, int length, std::uint32_t ip, std::uint16_t port) {
    if (length < rules.minFrame() || !rules.isValidFrame(data, length)) {
        counters.droppedInvalidLength.add();
        trace(MUTUAL_DROP_INVALID_LENGTH, ip, port, data, length);
        return;
    }
    if (ip == localIp && port == localPort) {
        counters.droppedOwnDatagram.add();
        trace(MUTUAL_DROP_OWN_DATAGRAM, ip, port, data, length);
        return;  // sent by the engine's own socket
    }
    counters.udpFramesReceived.add();
    logFrame(true, ip, port, data, length);
    handleFrame(ip, port, data, static_cast<unsigned int>(length));
}

void MutualEngine::onOtherMessage(UINT, WPARAM, LPARAM) {}

void MutualEngine::logFrame(bool incoming, std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                             int length) {
    if (groupLog != nullptr) {
        groupLog->writeFrame(rules, incoming, ip, port, data, length);
        return;
    }
    // A log that is closed, disabled or without its file formats nothing.
    if (!log.readyForLine()) {
        return;
    }
    char line[kMaxLogLine];
    if (rules.logLineCapacity() > sizeof line) {
        return;  // a table whose lines would not fit logs no frame lines
    }
    rules.formatLogLine(line, incoming, ip, port, data, length);
    log.writeLog(line);
}

void MutualEngine::acknowledge(std::uint32_t ip, std::uint16_t port, const unsigned char* data) {
    unsigned char ack[kRecvBufferSize];  // used during this call only
    rules.buildAck(data, ack);
    // Onto the wire from the receiving thread (for UDP at the end of the
    // socket notification's batch, before the engine lock is released): an
    // application that closes as soon as it has the request must not leave
    // the sender without its acknowledgement, which a send handed to the
    // engine thread would then never get.
    sendRaw(ip, port, ack, static_cast<unsigned short>(rules.ackLength()));
}

void MutualEngine::handleFrame(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned int length) {
    PeerChannel* channel = table.findOrCreateChannel(ip, port);
    const unsigned char cmdType = getCmdType(data);
    if (rules.isResponseType(cmdType)) {
        const Answered done = matchResponse(channel, cmdType);
        const bool answered = done.request != nullptr;
        Tracked record;
        const bool numbered = answered && finishAnswered(done, &record.info);
        if (!answered) {
            traceExchange(MUTUAL_TRACE_NOT_ANSWER, ip, port, data, static_cast<int>(length), 0, 0,
                          notAnswerReason(channel, cmdType));
        }
        deliver(ip, port, data, length, answered, numbered ? &record : nullptr);
        return;
    }
    if (!rules.acknowledges(cmdType)) {
        deliver(ip, port, data, length, false);
        return;
    }
    if (ackOnCommit) {
        deliverAwaitingCommit(ip, port, data, length);
        return;
    }
    // The acknowledgement tells the device that the host has its event, so
    // it is written only once the event is in the application's queue. An
    // undelivered request is left unacknowledged: the device sends it again.
    if (deliver(ip, port, data, length, false)) {
        acknowledge(ip, port, data);
        counters.acksSent.add();
    } else {
        counters.acksWithheld.add();
    }
}

// Under acknowledgement on commit: the request is delivered marked as
// awaiting commit, and as a repeat while an earlier copy of the same bytes
// from the same peer awaits commit; commitPacket acknowledges it.
void MutualEngine::deliverAwaitingCommit(std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                                          unsigned int length) {
    Tracked record;
    record.info.awaitingCommit = 1;
    try {
        record.commitKey = commitKeyOf(ip, port, data, length);
    } catch (const std::bad_alloc&) {
        counters.allocationFailures.add();
        counters.acksWithheld.add();
        return;
    }
    {
        std::lock_guard<platform::Mutex> lock(trackedLock);
        record.info.repeat = uncommitted.count(record.commitKey) != 0 ? 1 : 0;
    }
    if (!deliver(ip, port, data, length, false, &record)) {
        counters.acksWithheld.add();
        return;
    }
    if (record.info.repeat != 0) {
        counters.repeatsAwaitingCommit.add();
    }
}

std::string MutualEngine::commitKeyOf(std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                                       unsigned int length) {
    std::string key(sizeof(std::uint32_t) + sizeof(std::uint16_t) + length, '\0');
    std::memcpy(&key[0], &ip, sizeof ip);
    std::memcpy(&key[sizeof ip], &port, sizeof port);
    if (length > 0) {
        std::memcpy(&key[sizeof ip + sizeof port], data, length);
    }
    return key;
}

bool MutualEngine::deliver(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned int length,
                            bool mustArrive, const Tracked* record) {
    const HWND wnd = userWnd;
    if (wnd == nullptr) {
        return false;
    }
    // Outcomes that still wait go first; while they wait the window is full.
    const bool windowFree = postWaitingOutcomes();
    if (!windowFree && !mustArrive) {
        counters.postsRefused.add();
        return false;
    }
    CPacket* packet = pool.take(static_cast<unsigned short>(length));
    if (packet == nullptr) {
        counters.allocationFailures.add();
        return false;
    }
    std::memcpy(packet->data, data, length);
    packet->length = static_cast<std::uint16_t>(length);
    packet->ip = ip;
    packet->port = port;
    packet->retries = 0;
    packet->interval = 0;
    if (record != nullptr) {
        try {
            track(packet, *record);  // before the post: the application may read it at once
        } catch (const std::bad_alloc&) {
            counters.allocationFailures.add();
            if (record->info.awaitingCommit != 0) {
                pool.give(packet);  // it could never be committed: the device resends it
                return false;
            }
        }
    }
    if (windowFree && postToApplication(wnd, kFrameReceived, packet)) {
        return true;
    }
    if (mustArrive) {
        keepOutcome(kFrameReceived, packet);
    } else {
        counters.postsRefused.add();
        dropPacket(packet);
    }
    return false;
}

bool MutualEngine::postToApplication(HWND wnd, DeliveryKind kind, CPacket* packet) {
    // A refused post is counted where the packet is dropped: an outcome that
    // waits in the engine and is posted later was not refused.
    return platform::postWindowMessage(wnd, userMsg, kind, reinterpret_cast<LPARAM>(packet));
}

bool MutualEngine::postWaitingOutcomes() {
    const HWND wnd = userWnd;
    while (!waitingOutcomes.empty()) {
        const Outcome next = waitingOutcomes.front();
        if (wnd == nullptr || !platform::windowExists(wnd)) {
            counters.postsRefused.add(waitingOutcomes.size());
            releaseWaitingOutcomes();  // nobody will ever take them
            return true;
        }
        if (!platform::postWindowMessage(wnd, userMsg, next.kind, reinterpret_cast<LPARAM>(next.packet))) {
            return false;
        }
        waitingOutcomes.pop_front();
        counters.outcomesWaiting.set(waitingOutcomes.size());
    }
    return true;
}

void MutualEngine::keepOutcome(DeliveryKind kind, CPacket* packet) {
    if (!platform::windowExists(userWnd)) {
        counters.postsRefused.add();
        dropPacket(packet);  // a window that is gone takes nothing, ever
        return;
    }
    try {
        waitingOutcomes.push_back({kind, packet});
    } catch (const std::bad_alloc&) {
        counters.allocationFailures.add();
        dropPacket(packet);
        return;
    }
    counters.outcomesWaiting.set(waitingOutcomes.size());
}

void MutualEngine::releaseWaitingOutcomes() {
    while (!waitingOutcomes.empty()) {
        dropPacket(waitingOutcomes.front().packet);
        waitingOutcomes.pop_front();
    }
    counters.outcomesWaiting.set(0);
}

void MutualEngine::onReceive(unsigned char* data, int length) {
    // The application is woken once the chunk's acknowledgements are queued
    // and the engine lock is released.
    const platform::DeferredWakes wakeAfterQueueing;
    Guard guard(engineLock);
    serialBatch.collecting = true;
    reassembler.feed(data, length, *this);
    serialBatch.collecting = false;
    sendWaitingSerialFrames();
}

// A chunk can carry this many deliveries at most (frames of 4 bytes or more,
// with what the reassembler holds); the line waits while the application's
// window has less room, so no frame it carries is refused for a full window.
bool MutualEngine::inputWanted() {
    constexpr unsigned int kRoomForOneChunk = (SerialPort::kChunkSize + kRecvBufferSize) / 4;
    const HWND wnd = userWnd;
    return wnd == nullptr || platform::windowRoom(wnd) >= kRoomForOneChunk;
}

// Under the engine lock, the port open.
void MutualEngine::sendSerial(const unsigned char* data, unsigned short length) {
    if (serialBatch.collecting) {
        const std::size_t held = serialBatch.bytes.size();
        try {
            serialBatch.bytes.insert(serialBatch.bytes.end(), data, data + length);
            serialBatch.lengths.push_back(length);
            return;
        } catch (const std::bad_alloc&) {
            serialBatch.bytes.resize(held);  // no room to wait: it goes now, after what waits
        }
    }
    sendWaitingSerialFrames();
    serial.write(data, length);
}

void MutualEngine::sendWaitingSerialFrames() {
    if (serialBatch.lengths.empty()) {
        return;
    }
    serial.writeFrames(serialBatch.bytes.data(), serialBatch.lengths.data(), static_cast<int>(serialBatch.lengths.size()));
    serialBatch.bytes.clear();
    serialBatch.lengths.clear();
}

void MutualEngine::onFrame(const std::uint8_t* frame, int length) {
    counters.serialFramesReceived.add();
    const unsigned short comNumber = getSerialId();
    logFrame(true, 0, comNumber, frame, length);
    handleFrame(0, comNumber, frame, static_cast<unsigned int>(length));
}

void MutualEngine::onDropped(const std::uint8_t* bytes, int length) {
    counters.droppedSerialBytes.add(static_cast<std::uint64_t>(length));
    trace(MUTUAL_DROP_SERIAL_BYTES, 0, getSerialId(), bytes, length);
}

void MutualEngine::writeText(const char* text) {
    // In a group the lead's texts stand for the group's: one line each.
    if (groupLog != nullptr) {
        if (groupLead) groupLog->writeText(text);
        return;
    }
    log.writeLog(text);
}

void MutualEngine::joinReceiveWorkers(int index, int count, SharedLog* sharedLog) {
    Guard guard(engineLock);
    udp.shareLocalPort(index, count);
    groupLog = sharedLog;
    groupLead = index == 0;
}

}  // namespace mutual
