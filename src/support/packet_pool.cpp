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
    std::unordered_map<const CPacket*, PacketPool*> keepers;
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

PacketPool::PacketPool() { registry(); }

PacketPool::~PacketPool() { freeAll(); }

int PacketPool::classOf(unsigned short length) {
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        if (length < kCapacities[sizeClass]) return sizeClass;
    }
    return -1;
}

int PacketPool::classOfCapacity(std::uint16_t capacity) {
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
        if (capacity == kCapacities[sizeClass]) return sizeClass;
    }
    return -1;
}

CPacket* PacketPool::take(unsigned short length) {
    const int sizeClass = classOf(length);
    if (sizeClass < 0) return nullptr;
    {
        PoolGuard guard(poolLock);
        if (freeLists[sizeClass].empty()) moveGivenBack(sizeClass);
        if (!freeLists[sizeClass].empty()) return takeFree(sizeClass);
    }
    return grow(sizeClass);
}

// With the pool's lock held and a packet in the class's free list.
CPacket* PacketPool::takeFree(int sizeClass) {
    RingQueue<Free>& freeList = freeLists[sizeClass];
    const Free entry = freeList.front();
    freeList.pop_front();
    if (entry.slot != nullptr) {
        entry.slot->free.store(false, std::memory_order_relaxed);
        --freeCount;
    } else {
        kept.find(entry.packet)->second.free = false;
    }
    return entry.packet;
}

// Appending keeps the order: whatever is on the list came back after
// everything already in the free list.
void PacketPool::moveGivenBack(int sizeClass) {
    if (givenBack[sizeClass].load(std::memory_order_relaxed) == nullptr) return;
    Slot* newestFirst = givenBack[sizeClass].exchange(nullptr, std::memory_order_acquire);
    Slot* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
        Slot* next = newestFirst->nextGiven;
        newestFirst->nextGiven = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    // Room was made when each packet was first kept.
    for (; oldestFirst != nullptr; oldestFirst = oldestFirst->nextGiven) {
        freeLists[sizeClass].push_back({&oldestFirst->packet, oldestFirst});
        ++freeCount;
    }
}

// Makes the class's batch under the registry's lock and the pool's, then
// takes the first free packet of the class. Packets that cannot be made or
// recorded are counted; the batch may then be short.
CPacket* PacketPool::grow(int sizeClass) {
    const int count = sizeClass == 0 ? kSmallBatch : 1;
    RegistryGuard registryGuard(registry().lock);
    PoolGuard guard(poolLock);
    // A packet given back meanwhile serves instead, so that the pool still
    // makes no more packets than were ever out at once.
    moveGivenBack(sizeClass);
    if (!freeLists[sizeClass].empty()) return takeFree(sizeClass);
    for (int i = 0; i < count && makeOne(sizeClass); ++i) {
    }
    return freeLists[sizeClass].empty() ? nullptr : takeFree(sizeClass);
}

bool PacketPool::makeOne(int sizeClass) {
    Slab* slab = nullptr;
    std::uint32_t index = 0;
    for (int k = 0; k < kSlabCount; ++k) {
        Slab& candidate = slabs[sizeClass][k];
        const std::uint32_t slots = kSlabBase << k;
        if (candidate.memory.load(std::memory_order_relaxed) == nullptr) {
            auto* memory = static_cast<unsigned char*>(::operator new(slots * sizeof(Slot), std::nothrow));
            if (memory == nullptr) break;
            candidate.memory.store(memory, std::memory_order_release);
        }
        if (candidate.constructed.load(std::memory_order_relaxed) < slots) {
            slab = &candidate;
            index = candidate.constructed.load(std::memory_order_relaxed);
            break;
        }
    }
    if (slab == nullptr) {
        bump(allocationFailed);
        return false;
    }
    Slot* slot = reinterpret_cast<Slot*>(slab->memory.load(std::memory_order_relaxed)) + index;
    try {
        freeLists[sizeClass].reserve(keptInClass[sizeClass] + 1);
        if (allPackets.size() == allPackets.capacity()) allPackets.reserve(allPackets.size() * 2 + 16);
        new (slot) Slot(kCapacities[sizeClass]);
    } catch (const std::bad_alloc&) {
        bump(allocationFailed);
        return false;
    }
    try {
        registry().keepers.emplace(&slot->packet, this);
    } catch (const std::bad_alloc&) {
        slot->~Slot();
        bump(allocationFailed);
        return false;
    }
    // Nothing below allocates. The slot counts as this pool's from here on.
    slab->constructed.store(index + 1, std::memory_order_release);
    allPackets.push_back(&slot->packet);
    ++freeCount;
    freeLists[sizeClass].push_back({&slot->packet, slot});
    ++keptInClass[sizeClass];
    return true;
}

// By the address alone: a packet that is not one of this pool's slots is not
// read (it may be gone).
PacketPool::Slot* PacketPool::slotOf(const CPacket* packet, int* sizeClass) const {
    const auto address = reinterpret_cast<std::uintptr_t>(packet);
    for (int candidateClass = 0; candidateClass < kClassCount; ++candidateClass) {
        for (int k = 0; k < kSlabCount; ++k) {
            const Slab& slab = slabs[candidateClass][k];
            unsigned char* memory = slab.memory.load(std::memory_order_acquire);
            if (memory == nullptr) break;
            const auto begin = reinterpret_cast<std::uintptr_t>(memory);
            if (address < begin || address >= begin + (kSlabBase << k) * sizeof(Slot)) continue;
            const std::uintptr_t offset = address - begin;
            if (offset % sizeof(Slot) != 0 || offset / sizeof(Slot) >= slab.constructed.load(std::memory_order_acquire)) {
                return nullptr;
            }
            if (sizeClass != nullptr) *sizeClass = candidateClass;
            return reinterpret_cast<Slot*>(memory) + offset / sizeof(Slot);
        }
    }
    return nullptr;
}

bool PacketPool::fileMade(Slot* slot, int sizeClass) {
    bool wasFree = false;
    if (!slot->free.compare_exchange_strong(wasFree, true, std::memory_order_acq_rel)) return false;
    Slot* head = givenBack[sizeClass].load(std::memory_order_relaxed);
    do {
        slot->nextGiven = head;
    } while (!givenBack[sizeClass].compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    return true;
}

// Records a packet lent by someone else as kept by this pool and files it;
// with the registry's lock and the pool's held. The class's free list gets
// room for every packet of the class kept, so that filing one later never
// allocates. May throw std::bad_alloc, and then leaves everything as it was.
void PacketPool::lend(CPacket* packet, int sizeClass) {
    freeLists[sizeClass].reserve(keptInClass[sizeClass] + 1);
    auto& keepers = registry().keepers;
    keepers.emplace(packet, this);
    try {
        kept.emplace(packet, Keeping{true});
    } catch (...) {
        keepers.erase(packet);
        throw;
    }
    freeLists[sizeClass].push_back({packet, nullptr});
    ++keptInClass[sizeClass];
}

// Files a lent packet that is out; false when it is free already. With the
// pool's lock held.
bool PacketPool::fileLent(CPacket* packet) {
    Keeping& keeping = kept.find(packet)->second;
    if (keeping.free) return false;
    // Room was made when the packet was first kept.
    freeLists[classOfCapacity(packet->capacity)].push_back({packet, nullptr});
    keeping.free = true;
    return true;
}

PacketPool::Found PacketPool::giveIfKept(CPacket* packet) {
    int sizeClass = 0;
    if (Slot* slot = slotOf(packet, &sizeClass)) {
        return fileMade(slot, sizeClass) ? Found::Filed : Found::AlreadyFree;
    }
    PoolGuard guard(poolLock);
    if (kept.count(packet) == 0) return Found::No;
    return fileLent(packet) ? Found::Filed : Found::AlreadyFree;
}

void PacketPool::give(CPacket* packet) {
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
        lend(packet, sizeClass);
    } catch (const std::bad_alloc&) {
        // Left to whoever lent it.
        bump(allocationFailed);
        bump(refused);
    }
}

bool PacketPool::giveToOwner(CPacket* packet) {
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

void PacketPool::freeAll() {
    RegistryGuard registryGuard(registry().lock);
    PoolGuard guard(poolLock);
    for (const auto& entry : kept) registry().keepers.erase(entry.first);
    for (CPacket* packet : allPackets) registry().keepers.erase(packet);
    kept.clear();
    for (auto& freeList : freeLists) freeList.clear();
    for (auto& list : givenBack) list.store(nullptr, std::memory_order_relaxed);
    for (std::size_t& count : keptInClass) count = 0;
    freeCount = 0;
    for (auto packet = allPackets.rbegin(); packet != allPackets.rend(); ++packet) {
        reinterpret_cast<Slot*>(*packet)->~Slot();
    }
    allPackets.clear();
    destroySlabs();
}

void PacketPool::destroySlabs() {
    for (auto& classSlabs : slabs) {
        for (Slab& slab : classSlabs) {
            ::operator delete(slab.memory.exchange(nullptr, std::memory_order_relaxed));
            slab.constructed.store(0, std::memory_order_relaxed);
        }
    }
}

bool PacketPool::isOut(const CPacket* packet) {
    if (const Slot* slot = slotOf(packet, nullptr)) return !slot->free.load(std::memory_order_acquire);
    PoolGuard guard(poolLock);
    auto found = kept.find(packet);
    return found != kept.end() && !found->second.free;
}

std::size_t PacketPool::outstanding() {
    PoolGuard guard(poolLock);
    for (int sizeClass = 0; sizeClass < kClassCount; ++sizeClass) moveGivenBack(sizeClass);
    return allPackets.size() - freeCount;
}

std::size_t PacketPool::made() {
    PoolGuard guard(poolLock);
    return allPackets.size();
}

}  // namespace mutual
