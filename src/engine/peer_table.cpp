#include "engine/peer_table.h"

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
    std::uint32_t address = address32(ip);
    for (CPeerChannel* channel : channels) {
        if (channel->ip == address && channel->port == port) return channel;
    }
    return nullptr;
}

CPeerChannel* CPeerTable::findOrCreateChannel(unsigned long ip, unsigned short port) {
    if (CPeerChannel* channel = findChannel(ip, port)) return channel;
    for (CPeerChannel* channel : channels) {
        if (channel->idleTicks >= kReassignIdleTicks) {
            channel->ip = address32(ip);
            channel->port = port;
            channel->idleTicks = 0;
            return channel;
        }
    }
    auto* channel = new CPeerChannel(this);
    channel->ip = address32(ip);
    channel->port = port;
    channels.push_back(channel);
    return channel;
}

void CPeerTable::addChannel(CPeerChannel* channel) {
    if (channel != nullptr) channels.push_back(channel);
}

CPeerChannel* CPeerTable::findBroadcastChannel(unsigned short port) {
    for (CPeerChannel* channel : channels) {
        if (channel->port == port && channel->isBroadcast()) return channel;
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
}

void CPeerTable::releasePacket(CPacket*) {}

void CPeerTable::sendRaw(unsigned long, unsigned short, const unsigned char*, unsigned short) {}

bool CPeerTable::isResponse(CPacket*, unsigned char) { return false; }

void CPeerTable::onGiveUp(CPacket*) {}

}  // namespace mutual
