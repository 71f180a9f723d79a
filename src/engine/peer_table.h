// Per-peer request queues with one request in flight, resent on the ticks of
// a 100 ms timer until answered or given up.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "mutual/packet.h"
#include "support/packet_pool.h"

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
    std::deque<CPacket*> requests;
    CPeerTable* table;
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
    std::vector<CPeerChannel*> channels;
};

}  // namespace mutual
