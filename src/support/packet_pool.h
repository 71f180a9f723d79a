// Pooled packets in six size classes, reused first-in first-out and freed
// only with the pool. Safe from any thread.
//
// Each pool knows the packets in its keeping, whether free or out, and a
// registry of the process knows which pool keeps which packet. So misuse is
// refused instead of corrupting a pool: a packet given back twice, a packet
// of another pool (it goes back to its own), a packet that no pool keeps.
// Lock order: the registry's lock, then a pool's lock; never the reverse.
//
// The packets a pool makes live in slots of blocks of its own (slabs), each
// slot with an atomic free flag: a packet given back to the pool that made it
// is recognised by its address and filed without a lock or a look-up (its
// flag swapped, the packet pushed onto a lock-free list of the class, which
// take moves into the free list once that is empty).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "mutual/critical_lock.h"
#include "mutual/packet.h"
#include "base/ring_queue.h"

namespace mutual {

class PacketPool {
public:
    static constexpr int kClassCount = 6;
    static constexpr std::uint16_t kCapacities[kClassCount] = {16, 48, 128, 256, 512, 1024};
    // Packets of the smallest class are made this many at a time.
    static constexpr int kSmallBatch = 10;

    PacketPool();
    ~PacketPool();
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // A free packet whose capacity is greater than length; null for 1024 or
    // more, and null when the pool has none free and cannot grow (counted in
    // allocationFailures). Fields keep what the last user left.
    CPacket* take(unsigned short length);
    // Files the packet for reuse in the pool that keeps it: this one, or
    // another (the pool of another engine). Refused and counted: null, and a
    // packet already free (given twice). A packet that no pool keeps is
    // taken over as the classes have it: one of a class capacity is filed
    // here and lent out like the pool's own, but never freed by the pool;
    // one of another capacity is destroyed at once. So give must not see a
    // packet whose pool is gone: use giveToOwner for packets from outside.
    void give(CPacket* packet);
    // The refusing form, for packets that come back from outside the library
    // (recoverPacket): files the packet in the pool that keeps it, this one
    // or another, and answers true. Refuses, counts and leaves untouched
    // null, a packet already free, and a packet that no living pool keeps (a
    // packet made outside, or one whose pool is gone).
    bool giveToOwner(CPacket* packet);
    // Deletes every packet made, newest first. Packets lent by others are
    // left to them.
    void freeAll();

    // Packets made minus packets free: how many are out right now. Packets
    // given from outside the pool are not counted.
    std::size_t outstanding();
    // Packets made so far.
    std::size_t made();
    // The packet is in this pool's keeping and lent out (not free).
    bool isOut(const CPacket* packet);
    // Gives to this pool (give or giveToOwner) that were refused.
    std::uint64_t refusedGives() const { return refused.load(std::memory_order_relaxed); }
    // Packets or records of them that could not be allocated.
    std::uint64_t allocationFailures() const { return allocationFailed.load(std::memory_order_relaxed); }

private:
    // Packets lent by someone else, never freed here.
    struct Keeping {
        bool free;
    };
    // A packet this pool made, first in its slot, so that the packet's
    // address is the slot's.
    struct Slot {
        explicit Slot(std::uint16_t capacity) : packet(capacity) {}
        CPacket packet;
        std::atomic<bool> free{true};
        Slot* nextGiven = nullptr;  // in the class's list of packets given back
    };
    // Slab k of a class holds kSlabBase << k slots, constructed one by one
    // as the pool grows; the memory is published once made.
    static constexpr int kSlabCount = 24;
    static constexpr std::uint32_t kSlabBase = 16;
    struct Slab {
        std::atomic<unsigned char*> memory{nullptr};
        std::atomic<std::uint32_t> constructed{0};
    };

    // Index of the size class for a length, or -1 when none is large enough.
    static int classOf(unsigned short length);
    // Index of the size class of exactly this capacity, or -1.
    static int classOfCapacity(std::uint16_t capacity);
    CPacket* takeFree(int sizeClass);
    CPacket* grow(int sizeClass);
    // Makes one packet of the class in the next slot; with both locks held.
    // False when it cannot be made or recorded (counted).
    bool makeOne(int sizeClass);
    // The slot of a packet this pool made, found by its address, and its
    // class; null for any other packet. Takes no lock.
    Slot* slotOf(const CPacket* packet, int* sizeClass) const;
    // Files a packet of this pool's making without a lock; false when it was
    // free already.
    bool fileMade(Slot* slot, int sizeClass);
    // Moves the packets given back meanwhile into the class's free list, in
    // the order they came; with the pool's lock held.
    void moveGivenBack(int sizeClass);
    void lend(CPacket* packet, int sizeClass);
    bool fileLent(CPacket* packet);
    void destroySlabs();
    // The packet if this pool keeps it: filed, or refused when already free.
    enum class Found { No, Filed, AlreadyFree };
    Found giveIfKept(CPacket* packet);

    // A free packet and, for one the pool made, its slot (null: lent).
    struct Free {
        CPacket* packet;
        Slot* slot;
    };
    RingQueue<Free> freeLists[kClassCount];
    std::vector<CPacket*> allPackets;
    CCriticalLock poolLock;
    // The packets lent to the pool.
    std::unordered_map<const CPacket*, Keeping> kept;
    Slab slabs[kClassCount][kSlabCount];
    std::atomic<Slot*> givenBack[kClassCount] = {};
    std::size_t keptInClass[kClassCount] = {};
    std::size_t freeCount = 0;  // packets made here in the free lists
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> allocationFailed{0};
};

}  // namespace mutual
