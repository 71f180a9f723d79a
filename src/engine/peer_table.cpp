#include "engine/peer_table.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace mutual {

namespace {

// Addresses arrive as unsigned long; a sign-extended int must still name the
// same peer, so only the 32 bits of the address count.
std::uint32_t address32(unsigned long ip) { return static_cast<std::uint32_t>(ip); }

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

CPeerChannel::CPeerChannel(CPeerTable* table) : table(table) { ackFrame[0] = 0; }

// The queued packets belong to the pool; they are dropped, not released.
CPeerChannel::~CPeerChannel() { requests.clear(); }

void CPeerChannel::queueRequest(CPacket* request) {
    if (table->isScratch(this)) {
        table->refuseRequest(request, true);
        return;
    }
    try {
        requests.push_back(request);
    } catch (const std::bad_alloc&) {
        table->refuseRequest(request, false);
        return;
    }
    table->requestQueued(this);
    if (requests.size() == 1) sendHead();
}

void CPeerChannel::sendHead() {
    if (requests.empty()) return;
    tickCount = 0;
    retryCount = 0;
    CPacket* head = requests.front();
    table->sendRaw(ip, port, head->data, head->length);
}

void CPeerChannel::resendHead() {
    if (requests.empty()) return;
    ++retryCount;
    bump(table->resent);
    CPacket* head = requests.front();
    table->onResend(*this, head, retryCount + 1);
    table->sendRaw(ip, port, head->data, head->length);
}

bool CPeerChannel::matchResponse(unsigned char cmdType) {
    if (!requests.empty() && table->isResponse(requests.front(), cmdType)) {
        CPacket* head = requests.front();
        requests.pop_front();
        table->requestRemoved(this);
        bump(table->answered);
        table->onAnswered(head, std::uint32_t{retryCount} + 1);
        sendHead();
        return true;
    }
    return table->matchBroadcast(port, cmdType);
}

CPacket* CPeerChannel::tick() {
    if (requests.empty()) return nullptr;
    ++tickCount;  // reset at every send, so it never passes 2550
    CPacket* head = requests.front();
    if (tickCount < head->interval * 10) return nullptr;
    tickCount = 0;
    if (retryCount < head->retries) {
        resendHead();
        return nullptr;
    }
    requests.pop_front();
    table->requestRemoved(this);
    bump(table->givenUp);
    sendHead();
    return head;
}

bool CPeerChannel::isBroadcast() const { return isBroadcastAddress(ip); }

std::uint16_t CPeerChannel::idleTicks() const {
    if (slot == kNoSlot || !requests.empty()) return 0;
    const std::uint64_t idle = table->passes - idleSince;
    return idle < CPeerTable::kMaxIdleTicks ? static_cast<std::uint16_t>(idle) : CPeerTable::kMaxIdleTicks;
}

std::size_t CPeerTable::KeyHash::operator()(std::uint64_t key) const {
    return static_cast<std::size_t>(mix(key ^ seed));
}

CPeerTable::CPeerTable() : addressIndex(0, KeyHash{freshSeed(this)}) {}

CPeerTable::~CPeerTable() { removeAllChannels(); }

void CPeerTable::setChannelLimit(std::size_t channelLimit) { limit.store(channelLimit, std::memory_order_relaxed); }

std::size_t CPeerTable::channelLimit() const { return limit.load(std::memory_order_relaxed); }

CPeerChannel* CPeerTable::findChannel(unsigned long ip, unsigned short port) {
    auto found = addressIndex.find(keyOf(address32(ip), port));
    return found == addressIndex.end() ? nullptr : found->second.first;
}

// The peer's channel when it has one or can be given one: an idle channel
// reassigned, or a new one below the limit. Null otherwise; *full tells that
// no channel was idle and the table was at its limit.
CPeerChannel* CPeerTable::findOrAddChannel(unsigned long ip, unsigned short port, bool* full) {
    *full = false;
    if (CPeerChannel* channel = findChannel(ip, port)) return channel;
    const std::uint32_t ip32 = address32(ip);
    if (CPeerChannel* idle = firstReassignable()) return reassign(idle, ip32, port);
    if (channels.size() < channelLimit()) return createChannel(ip32, port);
    *full = true;
    return nullptr;
}

CPeerChannel* CPeerTable::findOrCreateChannel(unsigned long ip, unsigned short port) {
    bool full = false;
    if (CPeerChannel* channel = findOrAddChannel(ip, port, &full)) return channel;
    if (full) bump(pastLimit);
    return scratchFor(address32(ip), port);
}

CPeerChannel* CPeerTable::channelForRequest(unsigned long ip, unsigned short port) {
    bool full = false;
    if (CPeerChannel* channel = findOrAddChannel(ip, port, &full)) return channel;
    if (oldestIdle != nullptr) return reassign(oldestIdle, address32(ip), port);
    if (channels.size() >= channelLimit()) bump(refused);
    return nullptr;
}

bool CPeerTable::addChannel(CPeerChannel* channel) {
    if (channel == nullptr || channel->slot != CPeerChannel::kNoSlot || isScratch(channel)) return false;
    if (channels.size() >= channelLimit()) {
        discard(channel);
        return false;
    }
    try {
        append(channel);
    } catch (const std::bad_alloc&) {
        bump(allocationFailed);
        discard(channel);
        return false;
    }
    return true;
}

// A channel the table cannot take: what it holds is given up, as a request
// the table refuses is.
void CPeerTable::discard(CPeerChannel* channel) {
    while (!channel->requests.empty()) {
        CPacket* request = channel->requests.front();
        channel->requests.pop_front();
        refuseRequest(request, true);
    }
    delete channel;
}

CPeerChannel* CPeerTable::createChannel(std::uint32_t ip, std::uint16_t port) {
    try {
        auto channel = std::make_unique<CPeerChannel>(this);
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
void CPeerTable::append(CPeerChannel* channel) {
    const auto slot = static_cast<std::uint32_t>(channels.size());
    active.reserve(slot + std::size_t{1});
    reassignable.reserve(slot + std::size_t{1});
    channels.push_back(channel);
    channel->slot = slot;
    try {
        indexAddress(channel);
    } catch (...) {
        channels.pop_back();
        channel->slot = CPeerChannel::kNoSlot;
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
void CPeerTable::indexAddress(CPeerChannel* channel) {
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
void CPeerTable::linkAddress(SameAddress& same, CPeerChannel* channel) {
    CPeerChannel* before = same.last;
    while (before != nullptr && before->slot > channel->slot) before = before->earlierSame;
    CPeerChannel* after = before == nullptr ? same.first : before->laterSame;
    channel->earlierSame = before;
    channel->laterSame = after;
    (before == nullptr ? same.first : before->laterSame) = channel;
    (after == nullptr ? same.last : after->earlierSame) = channel;
}

// Takes the channel out of its address's channels; a later channel of the
// same address (a serial port opened twice) becomes the first one.
void CPeerTable::unlinkAddress(CPeerChannel* channel) {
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
bool CPeerTable::moveAddress(CPeerChannel* channel, std::uint32_t ip, std::uint16_t port) {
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

CPeerChannel* CPeerTable::reassign(CPeerChannel* channel, std::uint32_t ip, std::uint16_t port) {
    if (!moveAddress(channel, ip, port)) return nullptr;
    // A reassigned channel counts its idle passes afresh.
    unlinkIdle(channel);
    linkIdle(channel);
    return channel;
}

CPeerChannel* CPeerTable::firstReassignable() {
    ripen();
    const std::size_t slot = reassignable.first();
    return slot == SlotSet::npos ? nullptr : channels[slot];
}

// The idle list is in the order channels became idle, so the channels idle
// for 3000 passes or more are a prefix of it: ripeEnd only moves forward.
void CPeerTable::ripen() {
    while (ripeEnd != nullptr && passes - ripeEnd->idleSince >= kReassignIdleTicks) {
        reassignable.insert(ripeEnd->slot);
        ripeEnd = ripeEnd->newerIdle;
    }
}

CPeerChannel* CPeerTable::scratchFor(std::uint32_t ip, std::uint16_t port) {
    scratch.ip = ip;
    scratch.port = port;
    return &scratch;
}

void CPeerTable::requestQueued(CPeerChannel* channel) {
    if (channel->slot == CPeerChannel::kNoSlot) return;
    bump(queued);
    if (channel->requests.size() == 1) {
        unlinkIdle(channel);
        active.insert(channel->slot);
    }
}

void CPeerTable::requestRemoved(CPeerChannel* channel) {
    if (channel->slot == CPeerChannel::kNoSlot) return;
    queued.store(queued.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (channel->requests.empty()) {
        active.erase(channel->slot);
        linkIdle(channel);
    }
}

void CPeerTable::refuseRequest(CPacket* request, bool atLimit) {
    bump(atLimit ? refused : allocationFailed);
    onGiveUp(request);
}

// Joins the idle list at its newest end: idle from this pass on.
void CPeerTable::linkIdle(CPeerChannel* channel) {
    channel->idleSince = passes;
    channel->olderIdle = newestIdle;
    channel->newerIdle = nullptr;
    (newestIdle == nullptr ? oldestIdle : newestIdle->newerIdle) = channel;
    newestIdle = channel;
    if (ripeEnd == nullptr) ripeEnd = channel;
}

void CPeerTable::unlinkIdle(CPeerChannel* channel) {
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

CPeerChannel* CPeerTable::findBroadcastChannel(unsigned short port) {
    auto found = broadcastIndex.lower_bound(broadcastKeyOf(port, 0));
    if (found == broadcastIndex.end() || *found >> 32 != port) return nullptr;
    return channels[static_cast<std::uint32_t>(*found)];
}

bool CPeerTable::matchBroadcast(unsigned short port, unsigned char cmdType) {
    CPeerChannel* channel = findBroadcastChannel(port);
    if (channel == nullptr || channel->requests.empty()) return false;
    CPacket* head = channel->requests.front();
    if (!isResponse(head, cmdType)) return false;
    channel->requests.pop_front();
    requestRemoved(channel);
    bump(answered);
    onAnswered(head, std::uint32_t{channel->retryCount} + 1);
    channel->sendHead();
    return true;
}

void CPeerTable::tickAll() {
    ++passes;
    // Channels appended by a give-up handler wait for the next pass; slots
    // stay valid if the array grows meanwhile.
    const std::size_t count = channels.size();
    for (std::size_t slot = active.first(); slot < count && slot < channels.size(); slot = active.next(slot + 1)) {
        if (CPacket* givenUpRequest = channels[slot]->tick()) onGiveUp(givenUpRequest);
    }
}

CPacket* CPeerTable::takeQueuedRequest(std::uint32_t* sends) {
    const std::size_t slot = active.first();
    if (slot == SlotSet::npos || slot >= channels.size()) {
        drained = nullptr;
        return nullptr;
    }
    CPeerChannel* channel = channels[slot];
    // A channel's head has gone out at least once; once it is taken, the
    // requests behind it never have.
    *sends = channel == drained ? 0 : std::uint32_t{channel->retryCount} + 1;
    drained = channel;
    CPacket* request = channel->requests.front();
    channel->requests.pop_front();
    requestRemoved(channel);
    return request;
}

void CPeerTable::removeAllChannels() {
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

void CPeerTable::releasePacket(CPacket*) {}

void CPeerTable::sendRaw(unsigned long, unsigned short, const unsigned char*, unsigned short) {}

bool CPeerTable::isResponse(CPacket*, unsigned char) { return false; }

void CPeerTable::onGiveUp(CPacket*) {}

void CPeerTable::onResend(const CPeerChannel&, const CPacket*, int) {}

void CPeerTable::onAnswered(CPacket* request, std::uint32_t) { releasePacket(request); }

}  // namespace mutual
