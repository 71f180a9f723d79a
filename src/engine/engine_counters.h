// The counters the engine keeps itself: relaxed atomics, so that any thread
// reads them while the engine runs and counting takes no lock. The peer
// table, the pool, the COM port and the log count their own events; the
// engine adds those when it makes a snapshot.
#pragma once

#include <atomic>
#include <cstdint>

namespace mutual {

class Counter {
public:
    void add(std::uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
    // Raises the counter to n if it is lower.
    void raiseTo(std::uint64_t n) {
        std::uint64_t seen = value.load(std::memory_order_relaxed);
        while (seen < n && !value.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
    }
    void set(std::uint64_t n) { value.store(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value{0};
};

struct EngineCounters {
    Counter udpFramesReceived;
    Counter udpFramesSent;
    Counter udpSendFailures;
    Counter serialFramesReceived;
    Counter serialFramesSent;
    Counter droppedInvalidLength;
    Counter droppedOwnDatagram;
    Counter droppedTooLong;
    Counter droppedSerialBytes;
    Counter acksSent;
    Counter acksWithheld;
    Counter requestsQueued;
    Counter postsRefused;
    Counter outcomesWaiting;
    Counter deepestQueue;
    Counter sendsRefused;
    Counter allocationFailures;
    Counter sendsRefusedNotStarted;
    Counter sendsRefusedTooLong;
    Counter sendsRefusedNoMemory;
    Counter sendsRefusedPeersBusy;
    Counter sendsRefusedQueueFull;
    Counter requestsClosed;
    Counter acksOnCommit;
    Counter deliveriesAwaitingCommit;
    Counter repeatsAwaitingCommit;
};

}  // namespace mutual
