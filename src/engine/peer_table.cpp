#include "engine/peer_table.h"

#include <algorithm>
#include <cstring>

namespace mutual {

namespace {

// Addresses arrive as unsigned long; a sign-extended int must still name the
// same peer, so only the 32 bits of the address count.
std::uint32_t address32(unsigned long ip) { return static_cast<std::uint32_t>(ip); }

}  // namespace

CPeerChannel::CPeerChannel(CPeerTable* table) : table(table) { ackFrame[0] = 0; }

// The queued packets belong to the pool; they are dropped, not released.
CPeerChannel::~CPeerChannel() { requests.clear(); }

void CPeerChannel::queueRequest(CPacket* request) {
    requests.push_back(request);
    if (requests.size() == 1) sendHead();
}

void CPeerChannel::sendHead() {
    if (requests.empty()) return;
    if (idleTicks >= CPeerTable::kReassignIdleTicks) table->setReassignable(this, false);
    idleTicks = 0;
    tickCount = 0;
    retryCount = 0;
    CPacket* head = requests.front();
    table->sendRaw(ip, port, head->data, head->length);
}

void CPeerChannel::resendHead() {
    if (requests.empty()) return;
    ++retryCount;
    CPacket* head = requests.front();
    table->sendRaw(ip, port, head->data, head->length);
}

bool CPeerChannel::matchResponse(unsigned char cmdType) {
    if (!requests.empty() && table->isResponse(requests.front(), cmdType)) {
        CPacket* head = requests.front();
        requests.pop_front();
        table->releasePacket(head);
        sendHead();
        return true;
    }
    return table->matchBroadcast(port, cmdType);
}

CPacket* CPeerChannel::tick() {
    if (requests.empty()) {
        if (idleTicks < CPeerTable::kMaxIdleTicks) ++idleTicks;
        if (idleTicks == CPeerTable::kReassignIdleTicks) table->setReassignable(this, true);
        return nullptr;
    }
    ++tickCount;  // reset at every send, so it never passes 2550
    CPacket* head = requests.front();
    if (tickCount < head->interval * 10) return nullptr;
    tickCount = 0;
    if (retryCount < head->retries) {
        resendHead();
        return nullptr;
    }
    requests.pop_front();
    sendHead();
    return head;
}

// a.b.c.255, judged on the fourth octet in memory order so that it holds on
// any host; the serial peer (address 0) never qualifies.
bool CPeerChannel::isBroadcast() const {
    unsigned char octets[4];
    std::memcpy(octets, &ip, sizeof octets);
    return octets[3] == 255;
}

CPeerTable::CPeerTable() = default;

CPeerTable::~CPeerTable() { removeAllChannels(); }

CPeerChannel* CPeerTable::findChannel(unsigned long ip, unsigned short port) {
    auto found = firstSlotOf.find(keyOf(address32(ip), port));
    return found == firstSlotOf.end() ? nullptr : channels[found->second];
}

CPeerChannel* CPeerTable::findOrCreateChannel(unsigned long ip, unsigned short port) {
    if (CPeerChannel* channel = findChannel(ip, port)) return channel;
    std::uint32_t slot = firstReassignable();
    if (slot != CPeerChannel::kNoSlot) {
        CPeerChannel* channel = channels[slot];
        unindexAddress(slot);
        setReassignable(channel, false);
        channel->ip = address32(ip);
        channel->port = port;
        channel->idleTicks = 0;
        indexAddress(slot);
        return channel;
    }
    auto* channel = new CPeerChannel(this);
    channel->ip = address32(ip);
    channel->port = port;
    append(channel);
    return channel;
}

void CPeerTable::addChannel(CPeerChannel* channel) {
    if (channel != nullptr) append(channel);
}

void CPeerTable::append(CPeerChannel* channel) {
    channel->slot = static_cast<std::uint32_t>(channels.size());
    channels.push_back(channel);
    if (reassignableBits.size() * 64 < channels.size()) reassignableBits.push_back(0);
    indexAddress(channel->slot);
    if (channel->idleTicks >= kReassignIdleTicks) setReassignable(channel, true);
}

void CPeerTable::indexAddress(std::uint32_t slot) {
    const CPeerChannel* channel = channels[slot];
    // An earlier channel of the same address keeps answering.
    firstSlotOf.emplace(keyOf(channel->ip, channel->port), slot);
    if (channel->isBroadcast()) {
        broadcastSlots.insert(std::lower_bound(broadcastSlots.begin(), broadcastSlots.end(), slot), slot);
    }
}

void CPeerTable::unindexAddress(std::uint32_t slot) {
    const CPeerChannel* channel = channels[slot];
    auto found = firstSlotOf.find(keyOf(channel->ip, channel->port));
    if (found != firstSlotOf.end() && found->second == slot) {
        // A later channel of the same address (a serial port opened twice)
        // becomes the first one.
        firstSlotOf.erase(found);
        for (std::uint32_t later = slot + 1; later < channels.size(); ++later) {
            if (channels[later]->ip == channel->ip && channels[later]->port == channel->port) {
                firstSlotOf.emplace(keyOf(channel->ip, channel->port), later);
                break;
            }
        }
    }
    auto broadcast = std::lower_bound(broadcastSlots.begin(), broadcastSlots.end(), slot);
    if (broadcast != broadcastSlots.end() && *broadcast == slot) broadcastSlots.erase(broadcast);
}

void CPeerTable::setReassignable(const CPeerChannel* channel, bool reassignable) {
    const std::uint32_t slot = channel->slot;
    if (slot >= channels.size() || channels[slot] != channel) return;  // not in this table
    const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
    if (reassignable) {
        reassignableBits[slot / 64] |= bit;
    } else {
        reassignableBits[slot / 64] &= ~bit;
    }
}

std::uint32_t CPeerTable::firstReassignable() const {
    for (std::size_t word = 0; word < reassignableBits.size(); ++word) {
        std::uint64_t bits = reassignableBits[word];
        if (bits == 0) continue;
        std::uint32_t bit = 0;
        while ((bits & 1) == 0) {
            bits >>= 1;
            ++bit;
        }
        return static_cast<std::uint32_t>(word * 64) + bit;
    }
    return CPeerChannel::kNoSlot;
}

CPeerChannel* CPeerTable::findBroadcastChannel(unsigned short port) {
    for (std::uint32_t slot : broadcastSlots) {
        if (channels[slot]->port == port) return channels[slot];
    }
    return nullptr;
}

bool CPeerTable::matchBroadcast(unsigned short port, unsigned char cmdType) {
    CPeerChannel* channel = findBroadcastChannel(port);
    if (channel == nullptr || channel->requests.empty()) return false;
    CPacket* head = channel->requests.front();
    if (!isResponse(head, cmdType)) return false;
    channel->requests.pop_front();
    releasePacket(head);
    channel->sendHead();
    return true;
}

void CPeerTable::tickAll() {
    // Channels appended by a give-up handler wait for the next pass; indexes
    // stay valid if the array grows meanwhile.
    std::size_t count = channels.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (CPacket* givenUp = channels[i]->tick()) onGiveUp(givenUp);
    }
}

void CPeerTable::removeAllChannels() {
    for (auto channel = channels.rbegin(); channel != channels.rend(); ++channel) delete *channel;
    channels.clear();
    firstSlotOf.clear();
    broadcastSlots.clear();
    reassignableBits.clear();
}

void CPeerTable::releasePacket(CPacket*) {}

void CPeerTable::sendRaw(unsigned long, unsigned short, const unsigned char*, unsigned short) {}

bool CPeerTable::isResponse(CPacket*, unsigned char) { return false; }

void CPeerTable::onGiveUp(CPacket*) {}

}  // namespace mutual
