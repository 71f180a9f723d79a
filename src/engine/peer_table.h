// Per-peer request queues with one request in flight, resent on the ticks of
// a 100 ms timer until answered or given up.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "mutual/packet.h"
#include "support/packet_pool.h"
#include "base/ring_queue.h"

namespace mutual {

class CPeerTable;

class CPeerChannel {
public:
    explicit CPeerChannel(CPeerTable* table);
    ~CPeerChannel();
    CPeerChannel(const CPeerChannel&) = delete;
    CPeerChannel& operator=(const CPeerChannel&) = delete;

    void queueRequest(CPacket* request);
    void sendHead();
    void resendHead();
    bool matchResponse(unsigned char cmdType);
    // One retransmission step; answers the request given up, or null.
    CPacket* tick();

    bool isBroadcast() const;
    bool isIdle() const { return requests.empty(); }

    std::uint8_t ackFrame[256];
    std::uint8_t retryCount = 0;
    std::uint16_t tickCount = 0;  // wide enough for intervals up to 255 s
    std::uint16_t idleTicks = 0;
    std::uint16_t port = 0;
    std::uint32_t ip = 0;
    RingQueue<CPacket*> requests;
    CPeerTable* table;

private:
    friend class CPeerTable;
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
    std::uint32_t slot = kNoSlot;  // its place in the table's array, once added
};

class CPeerTable {
public:
    static constexpr std::uint16_t kReassignIdleTicks = 3000;
    static constexpr std::uint16_t kMaxIdleTicks = 50000;

    CPeerTable();
    virtual ~CPeerTable();
    CPeerTable(const CPeerTable&) = delete;
    CPeerTable& operator=(const CPeerTable&) = delete;

    CPeerChannel* findChannel(unsigned long ip, unsigned short port);
    CPeerChannel* findOrCreateChannel(unsigned long ip, unsigned short port);
    void addChannel(CPeerChannel* channel);
    CPeerChannel* findBroadcastChannel(unsigned short port);
    bool matchBroadcast(unsigned short port, unsigned char cmdType);
    void tickAll();
    void removeAllChannels();

    virtual void releasePacket(CPacket* packet);
    virtual void sendRaw(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length);
    virtual bool isResponse(CPacket* request, unsigned char cmdType);
    virtual void onGiveUp(CPacket* request);

    CPacketPool pool;
    // The contract: lookups answer the first match in this order, and
    // reassignment takes the earliest idle channel. A channel's ip and port
    // change only through the table once it has been added.
    std::vector<CPeerChannel*> channels;

private:
    friend class CPeerChannel;
    static std::uint64_t keyOf(std::uint32_t ip, std::uint16_t port) { return std::uint64_t{ip} << 16 | port; }
    void append(CPeerChannel* channel);
    void indexAddress(std::uint32_t slot);
    void unindexAddress(std::uint32_t slot);
    void setReassignable(const CPeerChannel* channel, bool reassignable);
    std::uint32_t firstReassignable() const;

    // Indexes beside the array, so that a frame from any of thousands of
    // peers costs the same: the first slot of each address, the slots of
    // broadcast channels in array order, and a bit per slot idle long enough
    // to be reassigned.
    std::unordered_map<std::uint64_t, std::uint32_t> firstSlotOf;
    std::vector<std::uint32_t> broadcastSlots;
    std::vector<std::uint64_t> reassignableBits;
};

}  // namespace mutual
