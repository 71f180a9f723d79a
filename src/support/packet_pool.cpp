#include "support/packet_pool.h"

#include <memory>
#include <mutex>
#include <new>

#include "platform/thread.h"

namespace mutual {

namespace {

// Holds the pool's lock for one scope.
class PoolGuard {
public:
    explicit PoolGuard(CCriticalLock& lock) : lock(lock) { lock.lock(); }
    ~PoolGuard() { lock.unlock(); }
    PoolGuard(const PoolGuard&) = delete;
    PoolGuard& operator=(const PoolGuard&) = delete;

private:
    CCriticalLock& lock;
};

// Which pool keeps which packet, for the whole process. Written when a pool
// grows, takes a lent packet or is emptied; read when a packet comes back to
// a pool that does not keep it.
struct Registry {
    platform::Mutex lock;  // a platform lock, so that a simulated schedule sees it
    std::unordered_map<const CPacket*, CPacketPool*> keepers;
};

// Made by the first pool's constructor, so it outlives every pool, static
// ones included.
Registry& registry() {
    static Registry instance;
    return instance;
}

using RegistryGuard = std::lock_guard<platform::Mutex>;

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

CPacketPool::CPacketPool() { registry(); }

CPacketPool::~CPacketPool() { freeAll(); }

int CPacketPool::classOf(unsigned short length) {
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        if (length < kCapacities[sizeClass]) return sizeClass;
    }
    return -1;
}

int CPacketPool::classOfCapacity(std::uint16_t capacity) {
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        if (capacity == kCapacities[sizeClass]) return sizeClass;
    }
    return -1;
}

CPacket* CPacketPool::take(unsigned short length) {
    const int sizeClass = classOf(length);
    if (sizeClass < 0) return nullptr;
    {
        PoolGuard guard(poolLock);
        if (!freeLists[sizeClass].empty()) return takeFree(sizeClass);
    }
    return grow(sizeClass);
}

// With the pool's lock held and a packet in the class's free list.
CPacket* CPacketPool::takeFree(int sizeClass) {
    RingQueue<CPacket*>& freeList = freeLists[sizeClass];
    CPacket* packet = freeList.front();
    freeList.pop_front();
    Keeping& keeping = kept.find(packet)->second;
    keeping.free = false;
    if (keeping.made) --freeCount;
    return packet;
}

// Makes the class's batch outside any lock (the registry's lock comes before
// the pool's), records it under both, then takes the first free packet of
// the class. Packets that cannot be made or recorded are counted; the batch
// may then be short.
CPacket* CPacketPool::grow(int sizeClass) {
    const int count = sizeClass == 0 ? kSmallBatch : 1;
    std::vector<std::unique_ptr<CPacket>> batch;
    try {
        batch.reserve(count);
        for (int i = 0; i < count; ++i) batch.push_back(std::make_unique<CPacket>(kCapacities[sizeClass]));
    } catch (const std::bad_alloc&) {
        bump(allocationFailed);
    }
    RegistryGuard registryGuard(registry().lock);
    PoolGuard guard(poolLock);
    // A packet given back meanwhile serves instead, so that the pool still
    // makes no more packets than were ever out at once; the batch is freed.
    if (!freeLists[sizeClass].empty()) return takeFree(sizeClass);
    try {
        for (std::unique_ptr<CPacket>& packet : batch) {
            keep(packet.get(), true, sizeClass);
            packet.release();
        }
    } catch (const std::bad_alloc&) {
        bump(allocationFailed);  // what was not recorded is freed with the batch
    }
    return freeLists[sizeClass].empty() ? nullptr : takeFree(sizeClass);
}

// Records the packet as kept by this pool and files it; with the registry's
// lock and the pool's held. The class's free list gets room for every packet
// of the class kept, so that filing one later never allocates. May throw
// std::bad_alloc, and then leaves everything as it was.
void CPacketPool::keep(CPacket* packet, bool madeHere, int sizeClass) {
    freeLists[sizeClass].reserve(keptInClass[sizeClass] + 1);
    if (madeHere && allPackets.size() == allPackets.capacity()) allPackets.reserve(allPackets.size() * 2 + 16);
    auto& keepers = registry().keepers;
    keepers.emplace(packet, this);
    try {
        kept.emplace(packet, Keeping{madeHere, true});
    } catch (...) {
        keepers.erase(packet);
        throw;
    }
    // Nothing below allocates.
    if (madeHere) {
        allPackets.push_back(packet);
        ++freeCount;
    }
    freeLists[sizeClass].push_back(packet);
    ++keptInClass[sizeClass];
}

// Files a packet of this pool's keeping that is out; false when it is free
// already. With the pool's lock held.
bool CPacketPool::fileKept(CPacket* packet) {
    Keeping& keeping = kept.find(packet)->second;
    if (keeping.free) return false;
    // Room was made when the packet was first kept.
    freeLists[classOfCapacity(packet->capacity)].push_back(packet);
    keeping.free = true;
    if (keeping.made) ++freeCount;
    return true;
}

CPacketPool::Found CPacketPool::giveIfKept(CPacket* packet) {
    PoolGuard guard(poolLock);
    if (kept.count(packet) == 0) return Found::No;
    return fileKept(packet) ? Found::Filed : Found::AlreadyFree;
}

void CPacketPool::give(CPacket* packet) {
    if (packet == nullptr) {
        bump(refused);
        return;
    }
    const Found found = giveIfKept(packet);
    if (found != Found::No) {
        if (found == Found::AlreadyFree) bump(refused);
        return;
    }
    RegistryGuard registryGuard(registry().lock);
    auto keeper = registry().keepers.find(packet);
    if (keeper != registry().keepers.end()) {
        if (keeper->second->giveIfKept(packet) != Found::Filed) bump(refused);
        return;
    }
    const int sizeClass = classOfCapacity(packet->capacity);
    if (sizeClass < 0) {
        delete packet;  // not one of ours
        return;
    }
    PoolGuard guard(poolLock);
    try {
        keep(packet, false, sizeClass);
    } catch (const std::bad_alloc&) {
        // Left to whoever lent it.
        bump(allocationFailed);
        bump(refused);
    }
}

bool CPacketPool::giveToOwner(CPacket* packet) {
    Found found = packet == nullptr ? Found::No : giveIfKept(packet);
    if (packet != nullptr && found == Found::No) {
        RegistryGuard registryGuard(registry().lock);
        auto keeper = registry().keepers.find(packet);
        if (keeper != registry().keepers.end()) found = keeper->second->giveIfKept(packet);
    }
    if (found == Found::Filed) return true;
    bump(refused);
    return false;
}

void CPacketPool::freeAll() {
    std::vector<CPacket*> packets;
    {
        RegistryGuard registryGuard(registry().lock);
        PoolGuard guard(poolLock);
        for (const auto& entry : kept) registry().keepers.erase(entry.first);
        kept.clear();
        packets.swap(allPackets);
        for (auto& freeList : freeLists) freeList.clear();
        for (std::size_t& count : keptInClass) count = 0;
        freeCount = 0;
    }
    for (auto packet = packets.rbegin(); packet != packets.rend(); ++packet) delete *packet;
}

bool CPacketPool::isOut(const CPacket* packet) {
    PoolGuard guard(poolLock);
    auto found = kept.find(packet);
    return found != kept.end() && !found->second.free;
}

std::size_t CPacketPool::outstanding() {
    PoolGuard guard(poolLock);
    return allPackets.size() - freeCount;
}

std::size_t CPacketPool::made() {
    PoolGuard guard(poolLock);
    return allPackets.size();
}

}  // namespace mutual
