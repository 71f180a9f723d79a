// Pooled packets in six size classes, reused first-in first-out and freed
// only with the pool. Safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "mutual/critical_lock.h"
#include "mutual/packet.h"

namespace mutual {

class CPacketPool {
public:
    static constexpr int kClassCount = 6;
    static constexpr std::uint16_t kCapacities[kClassCount] = {16, 48, 128, 256, 512, 1024};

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

    // Packets made minus packets free: how many are out right now.
    std::size_t outstanding();
    // Packets made so far.
    std::size_t made();

private:
    std::deque<CPacket*> freeLists[kClassCount];
    std::vector<CPacket*> allPackets;
    CCriticalLock poolLock;
    std::size_t freeCount = 0;
};

}  // namespace mutual
