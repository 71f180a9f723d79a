#include "engine/peer_table.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace mutual {

namespace {

// a.b.c.255, judged on the fourth octet in memory order so that it holds on
// any host; the serial peer (address 0) never qualifies.
bool isBroadcastAddress(std::uint32_t ip) {
    unsigned char octets[4];
    std::memcpy(octets, &ip, sizeof octets);
    return octets[3] == 255;
}

// The table's counters have one writer at a time (the table's users never
// overlap), so a plain load and store is enough; readers may be anywhere.
template <typename T>
void bump(std::atomic<T>& counter, T by = T{1}) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xBF58476D1CE4E5B9u;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBu;
    return value ^ (value >> 31);
}

// Unpredictable to a sender: the system's random source where it has one,
// with the clock and the table's address besides.
std::uint64_t freshSeed(const void* table) {
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= mix(reinterpret_cast<std::uintptr_t>(table));
    try {
        std::random_device device;
        seed ^= mix(std::uint64_t{device()} << 32 | device());
    } catch (...) {
        // No random source: the clock and the address serve.
    }
    return mix(seed);
}

}  // namespace

// The queued packets belong to the pool; they are dropped, not released.
PeerChannel::~PeerChannel() { requests.clear(); }

bool PeerChannel::isBroadcast() const { return isBroadcastAddress(ip); }

QueueResult PeerTable::queueRequest(PeerChannel* channel, CPacket* request) {
    if (isScratch(channel)) {
        bump(refused);
        return QueueResult::refused;
    }
    try {
        channel->requests.push_back(request);
    } catch (const std::bad_alloc&) {
        bump(allocationFailed);
        return QueueResult::refused;
    }
    requestQueued(channel);
    if (channel->requests.size() != 1) return QueueResult::waiting;
    startHead(channel);
    return QueueResult::sendNow;
}

CPacket* PeerTable::startHead(PeerChannel* channel) {
    if (channel->requests.empty()) return nullptr;
    channel->tickCount = 0;
    channel->retryCount = 0;
    return channel->requests.front();
}

PeerChannel* PeerTable::broadcastFallback(const PeerChannel* channel) {
    PeerChannel* broadcast = findBroadcastChannel(channel->port);
    return broadcast != nullptr && broadcast->head() != nullptr ? broadcast : nullptr;
}

Answered PeerTable::completeHead(PeerChannel* channel) {
    Answered done;
    done.request = channel->requests.front();
    done.sends = std::uint32_t{channel->retryCount} + 1;
    done.channel = channel;
    channel->requests.pop_front();
    requestRemoved(channel);
    bump(answered);
    done.next = startHead(channel);
    return done;
}

std::uint16_t PeerTable::idleTicks(const PeerChannel* channel) const {
    if (channel->slot == PeerChannel::kNoSlot || !channel->requests.empty()) return 0;
    const std::uint64_t idle = passes - channel->idleSince;
    return idle < kMaxIdleTicks ? static_cast<std::uint16_t>(idle) : kMaxIdleTicks;
}

std::size_t PeerTable::KeyHash::operator()(std::uint64_t key) const {
    return static_cast<std::size_t>(mix(key ^ seed));
}

PeerTable::PeerTable() : addressIndex(0, KeyHash{freshSeed(this)}) {}

PeerTable::~PeerTable() { removeAllChannels(); }

void PeerTable::setChannelLimit(std::size_t channelLimit) { limit.store(channelLimit, std::memory_order_relaxed); }

std::size_t PeerTable::channelLimit() const { return limit.load(std::memory_order_relaxed); }

PeerChannel* PeerTable::findChannel(std::uint32_t ip, std::uint16_t port) {
    auto found = addressIndex.find(keyOf(ip, port));
    return found == addressIndex.end() ? nullptr : found->second.first;
}

// The peer's channel when it has one or can be given one: an idle channel
// reassigned, or a new one below the limit. Null otherwise; *full tells that
// no channel was idle and the table was at its limit.
PeerChannel* PeerTable::findOrAddChannel(std::uint32_t ip, std::uint16_t port, bool* full) {
    *full = false;
    if (PeerChannel* channel = findChannel(ip, port)) return channel;
    if (PeerChannel* idle = firstReassignable()) return reassign(idle, ip, port);
    if (channels.size() < channelLimit()) return createChannel(ip, port);
    *full = true;
    return nullptr;
}

PeerChannel* PeerTable::findOrCreateChannel(std::uint32_t ip, std::uint16_t port) {
    bool full = false;
    if (PeerChannel* channel = findOrAddChannel(ip, port, &full)) return channel;
    if (full) bump(pastLimit);
    return scratchFor(ip, port);
}

PeerChannel* PeerTable::channelForRequest(std::uint32_t ip, std::uint16_t port) {
    bool full = false;
    if (PeerChannel* channel = findOrAddChannel(ip, port, &full)) return channel;
    if (oldestIdle != nullptr) return reassign(oldestIdle, ip, port);
    if (channels.size() >= channelLimit()) bump(refused);
    return nullptr;
}

bool PeerTable::addChannel(PeerChannel* channel) {
    if (channel == nullptr || channel->slot != PeerChannel::kNoSlot || isScratch(channel)) return false;
    if (channels.size() >= channelLimit()) return false;
    try {
        append(channel);
    } catch (const std::bad_alloc&) {
        bump(allocationFailed);
        return false;
    }
    return true;
}

PeerChannel* PeerTable::createChannel(std::uint32_t ip, std::uint16_t port) {
    try {
        auto channel = std::make_unique<PeerChannel>();
        channel->ip = ip;
        channel->port = port;
        append(channel.get());
        return channel.release();
    } catch (const std::bad_alloc&) {
        bump(allocationFailed);
        return nullptr;
    }
}

// May throw std::bad_alloc; the table is then as it was.
void PeerTable::append(PeerChannel* channel) {
    const auto slot = static_cast<std::uint32_t>(channels.size());
    active.reserve(slot + std::size_t{1});
    reassignable.reserve(slot + std::size_t{1});
    channels.push_back(channel);
    channel->slot = slot;
    try {
        indexAddress(channel);
    } catch (...) {
        channels.pop_back();
        channel->slot = PeerChannel::kNoSlot;
        throw;
    }
    if (channel->requests.empty()) {
        linkIdle(channel);
    } else {
        bump(queued, channel->requests.size());
        active.insert(slot);
    }
}

// May throw std::bad_alloc; the indexes are then as they were.
void PeerTable::indexAddress(PeerChannel* channel) {
    const std::uint64_t broadcastKey = broadcastKeyOf(channel->port, channel->slot);
    const bool broadcastAdded = channel->isBroadcast() && broadcastIndex.insert(broadcastKey).second;
    try {
        linkAddress(addressIndex.try_emplace(keyOf(channel->ip, channel->port), SameAddress{nullptr, nullptr})
                        .first->second,
                    channel);
    } catch (...) {
        if (broadcastAdded) broadcastIndex.erase(broadcastKey);
        throw;
    }
}

// Puts the channel among the channels of its address by slot; walking from
// the last is one step for an appended channel, the only case with company.
void PeerTable::linkAddress(SameAddress& same, PeerChannel* channel) {
    PeerChannel* before = same.last;
    while (before != nullptr && before->slot > channel->slot) before = before->earlierSame;
    PeerChannel* after = before == nullptr ? same.first : before->laterSame;
    channel->earlierSame = before;
    channel->laterSame = after;
    (before == nullptr ? same.first : before->laterSame) = channel;
    (after == nullptr ? same.last : after->earlierSame) = channel;
}

// Takes the channel out of its address's channels; a later channel of the
// same address (a serial port opened twice) becomes the first one.
void PeerTable::unlinkAddress(PeerChannel* channel) {
    auto found = addressIndex.find(keyOf(channel->ip, channel->port));
    if (found != addressIndex.end()) {
        SameAddress& same = found->second;
        (channel->earlierSame == nullptr ? same.first : channel->earlierSame->laterSame) = channel->laterSame;
        (channel->laterSame == nullptr ? same.last : channel->laterSame->earlierSame) = channel->earlierSame;
        if (same.first == nullptr) addressIndex.erase(found);
    }
    channel->earlierSame = nullptr;
    channel->laterSame = nullptr;
}

// Gives the channel another address. What the new address needs is
// allocated before the old one is left, so that a failure leaves the
// channel as it was; false then.
bool PeerTable::moveAddress(PeerChannel* channel, std::uint32_t ip, std::uint16_t port) {
    const bool toBroadcast = isBroadcastAddress(ip);
    const std::uint64_t newBroadcastKey = broadcastKeyOf(port, channel->slot);
    const std::uint64_t oldBroadcastKey = broadcastKeyOf(channel->port, channel->slot);
    bool broadcastAdded = false;
    SameAddress* same = nullptr;
    try {
        if (toBroadcast) broadcastAdded = broadcastIndex.insert(newBroadcastKey).second;
        same = &addressIndex.try_emplace(keyOf(ip, port), SameAddress{nullptr, nullptr}).first->second;
    } catch (const std::bad_alloc&) {
        if (broadcastAdded) broadcastIndex.erase(newBroadcastKey);
        bump(allocationFailed);
        return false;
    }
    // Erasing the old entry leaves references to the new one valid.
    unlinkAddress(channel);
    if (channel->isBroadcast() && !(toBroadcast && oldBroadcastKey == newBroadcastKey)) {
        broadcastIndex.erase(oldBroadcastKey);
    }
    channel->ip = ip;
    channel->port = port;
    linkAddress(*same, channel);
    return true;
}

PeerChannel* PeerTable::reassign(PeerChannel* channel, std::uint32_t ip, std::uint16_t port) {
    if (!moveAddress(channel, ip, port)) return nullptr;
    // A reassigned channel counts its idle passes afresh.
    unlinkIdle(channel);
    linkIdle(channel);
    return channel;
}

PeerChannel* PeerTable::firstReassignable() {
    ripen();
    const std::size_t slot = reassignable.first();
    return slot == SlotSet::npos ? nullptr : channels[slot];
}

// The idle list is in the order channels became idle, so the channels idle
// for 3000 passes or more are a prefix of it: ripeEnd only moves forward.
void PeerTable::ripen() {
    while (ripeEnd != nullptr && passes - ripeEnd->idleSince >= kReassignIdleTicks) {
        reassignable.insert(ripeEnd->slot);
        ripeEnd = ripeEnd->newerIdle;
    }
}

PeerChannel* PeerTable::scratchFor(std::uint32_t ip, std::uint16_t port) {
    scratch.ip = ip;
    scratch.port = port;
    return &scratch;
}

void PeerTable::requestQueued(PeerChannel* channel) {
    if (channel->slot == PeerChannel::kNoSlot) return;
    bump(queued);
    if (channel->requests.size() == 1) {
        unlinkIdle(channel);
        active.insert(channel->slot);
    }
}

void PeerTable::requestRemoved(PeerChannel* channel) {
    if (channel->slot == PeerChannel::kNoSlot) return;
    queued.store(queued.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (channel->requests.empty()) {
        active.erase(channel->slot);
        linkIdle(channel);
    }
}

// Joins the idle list at its newest end: idle from this pass on.
void PeerTable::linkIdle(PeerChannel* channel) {
    channel->idleSince = passes;
    channel->olderIdle = newestIdle;
    channel->newerIdle = nullptr;
    (newestIdle == nullptr ? oldestIdle : newestIdle->newerIdle) = channel;
    newestIdle = channel;
    if (ripeEnd == nullptr) ripeEnd = channel;
}

void PeerTable::unlinkIdle(PeerChannel* channel) {
    if (ripeEnd == channel) {
        ripeEnd = channel->newerIdle;
    } else {
        reassignable.erase(channel->slot);
    }
    (channel->olderIdle == nullptr ? oldestIdle : channel->olderIdle->newerIdle) = channel->newerIdle;
    (channel->newerIdle == nullptr ? newestIdle : channel->newerIdle->olderIdle) = channel->olderIdle;
    channel->olderIdle = nullptr;
    channel->newerIdle = nullptr;
}

PeerChannel* PeerTable::findBroadcastChannel(std::uint16_t port) {
    auto found = broadcastIndex.lower_bound(broadcastKeyOf(port, 0));
    if (found == broadcastIndex.end() || *found >> 32 != port) return nullptr;
    return channels[static_cast<std::uint32_t>(*found)];
}

void PeerTable::beginPass() {
    ++passes;
    passFrom = 0;
    passEnd = channels.size();
}

// One retransmission step of each busy channel, in slot order; a step that
// neither resends nor gives up goes on to the next channel. An idle channel
// has nothing to step: it ages by the pass counter.
bool PeerTable::nextStep(PassStep* step) {
    // The next slot is looked up here, after the owner carried out the
    // step before: that step may have changed the active set.
    for (std::size_t slot = active.next(passFrom); slot < passEnd && slot < channels.size();
         slot = active.next(slot + 1)) {
        PeerChannel* channel = channels[slot];
        if (channel->requests.empty()) continue;
        ++channel->tickCount;  // reset at every send, so it never passes 2550
        CPacket* head = channel->requests.front();
        if (channel->tickCount < head->interval * 10) continue;
        channel->tickCount = 0;
        step->channel = channel;
        step->request = head;
        step->next = nullptr;
        passFrom = slot + 1;
        if (channel->retryCount < head->retries) {
            ++channel->retryCount;
            bump(resent);
            step->kind = PassStep::Kind::resend;
            step->attempt = channel->retryCount + 1;
            return true;
        }
        channel->requests.pop_front();
        requestRemoved(channel);
        bump(givenUp);
        step->kind = PassStep::Kind::giveUp;
        step->attempt = 0;
        step->next = startHead(channel);
        return true;
    }
    passFrom = passEnd;
    return false;
}

CPacket* PeerTable::takeQueuedRequest(std::uint32_t* sends) {
    const std::size_t slot = active.first();
    if (slot == SlotSet::npos || slot >= channels.size()) {
        drained = nullptr;
        return nullptr;
    }
    PeerChannel* channel = channels[slot];
    // A channel's head has gone out at least once; once it is taken, the
    // requests behind it never have.
    *sends = channel == drained ? 0 : std::uint32_t{channel->retryCount} + 1;
    drained = channel;
    CPacket* request = channel->requests.front();
    channel->requests.pop_front();
    requestRemoved(channel);
    return request;
}

void PeerTable::removeAllChannels() {
    for (auto channel = channels.rbegin(); channel != channels.rend(); ++channel) delete *channel;
    channels.clear();
    addressIndex.clear();
    broadcastIndex.clear();
    active.clear();
    reassignable.clear();
    oldestIdle = nullptr;
    newestIdle = nullptr;
    ripeEnd = nullptr;
    drained = nullptr;
    queued.store(0, std::memory_order_relaxed);
}

}  // namespace mutual
