// Pooled packets in six size classes, reused first-in first-out and freed
// only with the pool. Safe from any thread.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "mutual/critical_lock.h"
#include "mutual/packet.h"
#include "base/ring_queue.h"

namespace mutual {

class CPacketPool {
public:
    static constexpr int kClassCount = 6;
    static constexpr std::uint16_t kCapacities[kClassCount] = {16, 48, 128, 256, 512, 1024};
    // Packets of the smallest class are made this many at a time.
    static constexpr int kSmallBatch = 10;

    CPacketPool();
    ~CPacketPool();
    CPacketPool(const CPacketPool&) = delete;
    CPacketPool& operator=(const CPacketPool&) = delete;

    // A free packet whose capacity is greater than length; null for 1024 or
    // more. Fields keep what the last user left.
    CPacket* take(unsigned short length);
    // Files the packet for reuse; one of a capacity outside the classes is
    // destroyed. Once per packet, never null.
    void give(CPacket* packet);
    // Deletes every packet made, newest first.
    void freeAll();

    // Packets made minus packets free: how many are out right now. Packets
    // given from outside the pool are not counted.
    std::size_t outstanding();
    // Packets made so far.
    std::size_t made();

private:
    // Index of the size class for a length, or -1 when none is large enough.
    static int classOf(unsigned short length);
    // Index of the size class of exactly this capacity, or -1.
    static int classOfCapacity(std::uint16_t capacity);
    void fill(int sizeClass);

    RingQueue<CPacket*> freeLists[kClassCount];
    std::vector<CPacket*> allPackets;
    CCriticalLock poolLock;
    // Own packets in the free lists; foreign ones are tracked apart so that
    // they never count as made or free.
    std::size_t freeCount = 0;
    std::unordered_set<const CPacket*> ownPackets;
    std::unordered_set<const CPacket*> foreignFree;
};

}  // namespace mutual
