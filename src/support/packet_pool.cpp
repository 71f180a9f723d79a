#include "support/packet_pool.h"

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

}  // namespace

CPacketPool::CPacketPool() = default;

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

void CPacketPool::fill(int sizeClass) {
    int count = sizeClass == 0 ? kSmallBatch : 1;
    for (int i = 0; i < count; ++i) {
        auto* packet = new CPacket(kCapacities[sizeClass]);
        freeLists[sizeClass].push_back(packet);
        allPackets.push_back(packet);
        ownPackets.insert(packet);
        ++freeCount;
    }
}

CPacket* CPacketPool::take(unsigned short length) {
    PoolGuard guard(poolLock);
    int sizeClass = classOf(length);
    if (sizeClass < 0) return nullptr;
    RingQueue<CPacket*>& freeList = freeLists[sizeClass];
    if (freeList.empty()) fill(sizeClass);
    CPacket* packet = freeList.front();
    freeList.pop_front();
    if (foreignFree.empty() || foreignFree.erase(packet) == 0) --freeCount;
    return packet;
}

void CPacketPool::give(CPacket* packet) {
    PoolGuard guard(poolLock);
    int sizeClass = classOfCapacity(packet->capacity);
    if (sizeClass < 0) {
        delete packet;  // not one of ours
        return;
    }
    freeLists[sizeClass].push_back(packet);
    if (ownPackets.count(packet) != 0) {
        ++freeCount;
    } else {
        foreignFree.insert(packet);
    }
}

void CPacketPool::freeAll() {
    for (auto packet = allPackets.rbegin(); packet != allPackets.rend(); ++packet) delete *packet;
    allPackets.clear();
    for (auto& freeList : freeLists) freeList.clear();
    ownPackets.clear();
    foreignFree.clear();
    freeCount = 0;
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
