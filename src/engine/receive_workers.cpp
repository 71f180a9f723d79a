#include "engine/receive_workers.h"

#include <algorithm>
#include <new>

#include "platform/udp_share.h"

namespace mutual {

int ReceiveWorkers::set(MutualEngine& lead, unsigned int count) {
    if (count == 0 || count > MUTUAL_MAX_RECEIVE_WORKERS) {
        return MUTUAL_WORKERS_INVALID;
    }
    if (count > 1 && !platform::udpShareSupported()) {
        return MUTUAL_WORKERS_NOT_SUPPORTED;
    }
    ReceiveWorkers* group = lead.receiveWorkers();
    if (group != nullptr ? group->anyRunning() : lead.isStart()) {
        return MUTUAL_WORKERS_STARTED;
    }
    if (count == countOf(lead)) {
        return MUTUAL_WORKERS_SET;
    }
    std::shared_ptr<ReceiveWorkers> made;
    if (count > 1) {
        try {
            std::vector<std::unique_ptr<MutualEngine>> others;
            for (unsigned int i = 1; i < count; ++i) others.push_back(std::make_unique<MutualEngine>(lead.frameRules()));
            made = std::make_shared<ReceiveWorkers>(lead, std::move(others));
        } catch (const std::bad_alloc&) {
            return MUTUAL_WORKERS_NO_MEMORY;
        }
    } else {
        lead.joinReceiveWorkers(0, 1, nullptr);
    }
    // The old group, if any, goes with its workers; none of them runs.
    lead.leadReceiveWorkers(std::move(made));
    return MUTUAL_WORKERS_SET;
}

unsigned int ReceiveWorkers::countOf(MutualEngine& lead) {
    ReceiveWorkers* group = lead.receiveWorkers();
    return group != nullptr ? static_cast<unsigned int>(group->count()) : 1;
}

ReceiveWorkers::ReceiveWorkers(MutualEngine& lead, std::vector<std::unique_ptr<MutualEngine>> others)
    : lead(lead), owned(std::move(others)) {
    workers.push_back(&lead);
    for (const auto& engine : owned) workers.push_back(engine.get());
    for (int i = 0; i < count(); ++i) worker(i).joinReceiveWorkers(i, count(), &log);
}

// The owned workers end their threads in their destructors, before the log
// goes; the lead is not running (set refuses a group of a running lead).
ReceiveWorkers::~ReceiveWorkers() { owned.clear(); }

int ReceiveWorkers::indexFor(unsigned long ip, unsigned short port) const {
    if (ip == 0) {
        return 0;
    }
    return platform::udpShareIndex(static_cast<std::uint32_t>(ip), port, static_cast<int>(workers.size()));
}

MutualEngine& ReceiveWorkers::owner(const CPacket* packet) {
    return packet == nullptr ? lead : serving(packet->ip, packet->port);
}

bool ReceiveWorkers::anyRunning() const {
    return std::any_of(workers.begin(), workers.end(), [](const MutualEngine* w) { return w->isStart(); });
}

void ReceiveWorkers::setLogFolder(const char* folder) { log.setPath(folder); }

bool ReceiveWorkers::start(HWND wnd, UINT msg) {
    for (int i = 0; i < count(); ++i) {
        if (!worker(i).start(wnd, msg)) {
            for (int j = 0; j < i; ++j) worker(j).close();
            return false;
        }
    }
    log.open();
    return true;
}

// Each worker refuses sends, gives up what it has queued and closes its
// socket (the lead its COM port too) and its thread; the log's closing line
// comes after every socket is closed. The last socket closes first, so that
// until then every peer keeps its worker.
void ReceiveWorkers::close() {
    for (int i = count() - 1; i >= 0; --i) worker(i).close();
    log.close();
}

bool ReceiveWorkers::openUdp(unsigned short port) {
    if (lead.isOpenUdp()) {
        return true;
    }
    // Worker 0 writes the line of the outcome; a port of 0 it cannot share
    // fails there.
    bool opened = true;
    for (int i = 0; opened && i < count(); ++i) {
        opened = worker(i).openUdp(port);
    }
    if (!opened) {
        closeUdp();
    }
    return opened;
}

bool ReceiveWorkers::closeUdp() {
    bool closed = false;
    for (int i = count() - 1; i >= 0; --i) closed = worker(i).closeUdp() || closed;
    return closed;
}

bool ReceiveWorkers::openSerial(unsigned int comNumber, unsigned int baudRate) {
    return lead.openSerial(comNumber, baudRate);
}

void ReceiveWorkers::setQueueLimit(std::size_t requestsPerPeer) {
    for (MutualEngine* w : workers) w->setQueueLimit(requestsPerPeer);
}

void ReceiveWorkers::setAckOnCommit(bool on) {
    for (MutualEngine* w : workers) w->setAckOnCommit(on);
}

void ReceiveWorkers::setTraceHook(MutualTraceHook hook, void* context) {
    for (MutualEngine* w : workers) w->setTraceHook(hook, context);
}

void ReceiveWorkers::setTraceEvents(unsigned int events) {
    for (MutualEngine* w : workers) w->setTraceEvents(events);
}

bool ReceiveWorkers::setBroadcast(bool allow) {
    bool all = true;
    for (MutualEngine* w : workers) all = w->setBroadcast(allow) && all;
    return all;
}

void ReceiveWorkers::setPeerLimit(std::size_t limit) {
    for (MutualEngine* w : workers) w->setPeerLimit(limit);
}

// Every field is a 64-bit count that adds up across the workers, except the
// deepest queue (the largest of them) and the log's, which is the group's.
MutualCounters ReceiveWorkers::getCounters() {
    static_assert(sizeof(MutualCounters) % sizeof(std::uint64_t) == 0, "counters are 64-bit fields");
    constexpr std::size_t kFields = sizeof(MutualCounters) / sizeof(std::uint64_t);
    MutualCounters total{};
    std::uint64_t deepest = 0;
    for (MutualEngine* w : workers) {
        const MutualCounters one = w->getCounters();
        const auto* from = reinterpret_cast<const std::uint64_t*>(&one);
        auto* into = reinterpret_cast<std::uint64_t*>(&total);
        for (std::size_t f = 0; f < kFields; ++f) into[f] += from[f];
        deepest = std::max(deepest, one.deepestQueue);
    }
    total.deepestQueue = deepest;
    total.logLinesLost = log.linesLost();
    total.logLinesOverLimit = log.linesOverLimit();
    return total;
}

}  // namespace mutual
