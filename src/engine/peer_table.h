// Per-peer request queues with one request in flight, resent on the passes
// of a 100 ms timer until answered or given up.
//
// The table is bounded: it makes at most channelLimit() channels, however
// many distinct sources send to it, and every operation costs the same with
// ten channels or with the limit: lookups, reassignment and the pass go
// through indexes beside the channel array, never through the array itself.
// The pass steps only the channels with queued requests; idle channels age
// by the pass counter without being visited.
//
// The table calls nothing: each operation answers what its owner is to send,
// release or give up, and the owner does it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "mutual/packet.h"
#include "support/packet_pool.h"
#include "base/ring_queue.h"
#include "support/slot_set.h"

namespace mutual {

// One peer's queue of requests and the state of its head's retransmission.
// A plain record: the table changes it, and answers its owner what to send.
class PeerChannel {
public:
    PeerChannel() = default;
    ~PeerChannel();
    PeerChannel(const PeerChannel&) = delete;
    PeerChannel& operator=(const PeerChannel&) = delete;

    bool isBroadcast() const;
    bool isIdle() const { return requests.empty(); }
    // The request in flight, or null.
    CPacket* head() const { return requests.empty() ? nullptr : requests.front(); }

    std::uint8_t retryCount = 0;
    std::uint16_t tickCount = 0;  // wide enough for intervals up to 255 s
    std::uint16_t port = 0;
    std::uint32_t ip = 0;
    // Read only: the table keeps counts and indexes of what is queued.
    RingQueue<CPacket*> requests;

private:
    friend class PeerTable;
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
    std::uint32_t slot = kNoSlot;  // its place in the table's array, once added
    std::uint64_t idleSince = 0;   // the table's pass count when the queue last became empty
    // The table's idle list, longest idle first.
    PeerChannel* olderIdle = nullptr;
    PeerChannel* newerIdle = nullptr;
    // The other channels of the same address, in array order.
    PeerChannel* earlierSame = nullptr;
    PeerChannel* laterSame = nullptr;
};

// What the owner does after queueRequest.
enum class QueueResult {
    waiting,   // queued behind the head
    sendNow,   // queued as the head: the owner sends it now
    refused,   // not queued (the scratch channel, a limit, no memory): still the caller's
};

// A response that completed a head: the request taken out of its channel
// (the owner releases it), and the channel's next head, which the owner
// sends now (null when none waits).
struct Answered {
    CPacket* request = nullptr;
    std::uint32_t sends = 0;  // how often the request went out
    PeerChannel* channel = nullptr;
    CPacket* next = nullptr;
};

// One step of the retransmission pass: a resend of the channel's head
// (attempt is its send number, 2 for the first resend), or a request given
// up, its retries spent, with the channel's next head to send first.
struct PassStep {
    enum class Kind { resend, giveUp };
    Kind kind = Kind::resend;
    PeerChannel* channel = nullptr;
    CPacket* request = nullptr;
    int attempt = 0;
    CPacket* next = nullptr;  // giveUp only
};

class PeerTable {
public:
    static constexpr std::uint16_t kReassignIdleTicks = 3000;
    static constexpr std::uint16_t kMaxIdleTicks = 50000;
    static constexpr std::size_t kDefaultChannelLimit = 65536;

    PeerTable();
    ~PeerTable();
    PeerTable(const PeerTable&) = delete;
    PeerTable& operator=(const PeerTable&) = delete;

    // The first channel of the address in array order, or null.
    PeerChannel* findChannel(std::uint32_t ip, std::uint16_t port);
    // For a received frame: the peer's channel; else the earliest channel in
    // the array idle for 3000 passes or more, reassigned to the peer; else a
    // new one below the limit. At the limit, or when no memory is left for a
    // channel, the scratch channel: outside the table, its address set to
    // the peer, so that its response matching tries only the broadcast
    // match, as an idle channel's does. Never null.
    PeerChannel* findOrCreateChannel(std::uint32_t ip, std::uint16_t port);
    // For a request the application queues: as findOrCreateChannel, but at
    // the limit (or out of memory) it reassigns the channel idle the longest,
    // whatever its idle time, since the application's own peers come before
    // idle channels that a flood left. Null only when every channel has
    // requests queued, or no channel can be had at all.
    PeerChannel* channelForRequest(std::uint32_t ip, std::uint16_t port);
    // Appends the channel (the serial peer's, made by openSerial) without
    // looking for one of the same address, and takes it over. At the limit,
    // or out of memory, the channel is not taken (false): it stays the
    // caller's, with whatever it holds. The peer is then served as any other
    // peer is.
    bool addChannel(PeerChannel* channel);
    PeerChannel* findBroadcastChannel(std::uint16_t port);

    // Appends the request to the channel's queue. sendNow: it is the head,
    // its retransmission starts now, and the owner sends it. refused: the
    // scratch channel (counted as refused at the limit) or no memory for the
    // queue's entry; nothing changed.
    QueueResult queueRequest(PeerChannel* channel, CPacket* request);
    // Where a response received on the channel may end a request: the
    // channel's own head, else the head of the first broadcast channel of the
    // channel's port (null when it has none). Whether the response answers
    // a head is the protocol's to say; the owner asks it.
    PeerChannel* broadcastFallback(const PeerChannel* channel);
    // A response answered the channel's head (the channel has one): the head
    // is taken out, and the channel's next head starts.
    Answered completeHead(PeerChannel* channel);
    // The retransmission pass over the channels with queued requests, in
    // array order: beginPass, then nextStep until it answers false. The owner
    // carries out each step before it asks for the next (a give-up: the next
    // head goes out, then the request is given up). Channels appended during
    // the pass wait for the next one.
    void beginPass();
    bool nextStep(PassStep* step);
    void removeAllChannels();
    // Takes one queued request out of the table, the channels in array order,
    // each channel's head first; *sends says how often it went out (0 for a
    // request behind the head). Null when none is queued. Nothing is sent.
    CPacket* takeQueuedRequest(std::uint32_t* sends);
    // Passes that found the channel's queue empty since the last first send
    // of a request, or since the channel was added or reassigned; it stops at
    // 50000. 0 while a request is queued and for a channel outside a table.
    std::uint16_t idleTicks(const PeerChannel* channel) const;

    // The most channels the table makes for peers (65,536 unless changed).
    // Lowering it below the channels made removes none; the table then makes
    // no more until reassignment serves.
    void setChannelLimit(std::size_t limit);
    std::size_t channelLimit() const;
    bool isScratch(const PeerChannel* channel) const { return channel == &scratch; }

    // Requests queued on all channels, the one in flight included.
    std::size_t queuedRequests() const { return queued.load(std::memory_order_relaxed); }
    // Counters since construction; any thread may read them.
    std::uint64_t requestsResent() const { return resent.load(std::memory_order_relaxed); }
    // Heads completed by a matching response, broadcast matches included.
    std::uint64_t requestsAnswered() const { return answered.load(std::memory_order_relaxed); }
    // Requests whose retries were spent, given up by the pass.
    std::uint64_t requestsGivenUp() const { return givenUp.load(std::memory_order_relaxed); }
    // findOrCreateChannel answers that were the scratch channel because the
    // table was at its limit.
    std::uint64_t framesPastLimit() const { return pastLimit.load(std::memory_order_relaxed); }
    // Requests refused because every channel was busy at the limit
    // (channelForRequest answered null, or a request was queued on the
    // scratch channel).
    std::uint64_t requestsRefusedAtLimit() const { return refused.load(std::memory_order_relaxed); }
    // Channels, indexes or queues that could not be allocated.
    std::uint64_t allocationFailures() const { return allocationFailed.load(std::memory_order_relaxed); }

    PacketPool pool;
    // The contract: lookups answer the first match in this order, and
    // reassignment at 3000 idle passes takes the earliest such channel. A
    // channel is never removed or moved before the table is destroyed; its
    // ip and port change only through the table once it has been added.
    std::vector<PeerChannel*> channels;

private:
    // The channels of one address, in array order.
    struct SameAddress {
        PeerChannel* first;
        PeerChannel* last;
    };
    // Keys are seeded per table, so that a sender cannot choose addresses
    // that all fall into one bucket.
    struct KeyHash {
        std::uint64_t seed;
        std::size_t operator()(std::uint64_t key) const;
    };
    static std::uint64_t keyOf(std::uint32_t ip, std::uint16_t port) { return std::uint64_t{ip} << 16 | port; }
    static std::uint64_t broadcastKeyOf(std::uint16_t port, std::uint32_t slot) {
        return std::uint64_t{port} << 32 | slot;
    }

    PeerChannel* createChannel(std::uint32_t ip, std::uint16_t port);
    void append(PeerChannel* channel);
    void indexAddress(PeerChannel* channel);
    void linkAddress(SameAddress& same, PeerChannel* channel);
    void unlinkAddress(PeerChannel* channel);
    bool moveAddress(PeerChannel* channel, std::uint32_t ip, std::uint16_t port);
    PeerChannel* reassign(PeerChannel* channel, std::uint32_t ip, std::uint16_t port);
    PeerChannel* findOrAddChannel(std::uint32_t ip, std::uint16_t port, bool* full);
    PeerChannel* firstReassignable();
    PeerChannel* scratchFor(std::uint32_t ip, std::uint16_t port);
    // The channel's head goes out for the first time: its retransmission
    // starts afresh.
    static CPacket* startHead(PeerChannel* channel);

    // A channel's queue gained or lost a request; these keep the count, the
    // idle list and the active set.
    void requestQueued(PeerChannel* channel);
    void requestRemoved(PeerChannel* channel);
    void linkIdle(PeerChannel* channel);
    void unlinkIdle(PeerChannel* channel);

    // The first slot of each address, with the links of its other channels.
    std::unordered_map<std::uint64_t, SameAddress, KeyHash> addressIndex;
    // Broadcast channels by port, then slot: the first of a port in O(log n).
    std::set<std::uint64_t> broadcastIndex;
    // Slots with queued requests: the pass steps these only.
    SlotSet active;
    // Slots idle for 3000 passes or more, as far as ripen has seen.
    SlotSet reassignable;
    // Idle channels in the order they became idle (idleSince ascending).
    // Those before ripeEnd are in reassignable; ripeEnd and later are not.
    PeerChannel* oldestIdle = nullptr;
    PeerChannel* newestIdle = nullptr;
    PeerChannel* ripeEnd = nullptr;
    void ripen();

    std::uint64_t passes = 0;
    PeerChannel* drained = nullptr;  // the channel whose head takeQueuedRequest took last
    std::size_t passFrom = 0;         // the pass goes on at the first busy slot from here
    std::size_t passEnd = 0;          // channels that were in the array when the pass began
    std::atomic<std::size_t> limit{kDefaultChannelLimit};
    PeerChannel scratch;

    std::atomic<std::size_t> queued{0};
    std::atomic<std::uint64_t> resent{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> givenUp{0};
    std::atomic<std::uint64_t> pastLimit{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> allocationFailed{0};
};

}  // namespace mutual
