/*
 * Keeps the table that turns handles into objects and back into nothing once they are removed. add
 * fills a slot and makes its handle, find counts a lease on it, and the lease's destructor gives
 * that back through release. remove blocks until the count is zero, then frees the slot under a
 * new generation. One mutex guards the slots and the free list.
 */
#include "api/handle_registry.h"

#include <limits>
#include <mutex>
#include <new>

namespace mutual::api {
namespace {

// A handle: the generation above the slot's index plus one. Generation 0 is
// never given out, so small integers name nothing.
constexpr unsigned kIndexBits = 20;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
constexpr std::uint32_t kGenerationMask =
    static_cast<std::uint32_t>(std::numeric_limits<std::uintptr_t>::max() >> kIndexBits);
constexpr std::size_t kMostSlots = kIndexMask;  // index + 1 fits in the index bits

// Slot 0 in generation 1 gives 0x100001; after one removal the same slot gives 0x200001, and the
// old handle no longer compares equal.
std::uintptr_t handleOf(std::uint32_t index, std::uint32_t generation) {
    return (static_cast<std::uintptr_t>(generation) << kIndexBits) | (index + 1);
}

// The mask keeps the value within the bits a handle has for it. In a 32-bit process 0xFFF wraps to
// 0, which is skipped for 1.
std::uint32_t nextGeneration(std::uint32_t generation) {
    const std::uint32_t next = (generation + 1) & kGenerationMask;
    return next == 0 ? 1 : next;
}

}  // namespace

HandleRegistry::Lease::~Lease() {
    if (registry != nullptr) registry->release(slot);
}

// The source gives up its registry pointer, or both destructors would release the same lease.
HandleRegistry::Lease::Lease(Lease&& other) noexcept
    : registry(other.registry), slot(other.slot), object(other.object) {
    other.registry = nullptr;
    other.object = nullptr;
}

HandleRegistry& HandleRegistry::instance() {
    // Never destroyed: hosts may call in from static destructors.
    static HandleRegistry* const registry = new HandleRegistry();
    return *registry;
}

std::uintptr_t HandleRegistry::add(HandleKind kind, void* object) {
    std::lock_guard<platform::Mutex> guard(lock);
    std::uint32_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.front();
        freeSlots.pop_front();
    } else {
        if (slots.size() >= kMostSlots) throw std::bad_alloc();
        slots.emplace_back();
        index = static_cast<std::uint32_t>(slots.size() - 1);
        slots[index].generation = 1;
    }
    Slot& slot = slots[index];
    slot.object = object;
    slot.kind = kind;
    slot.leases = 0;
    slot.removing = false;
    return handleOf(index, slot.generation);
}

// The caller must hold the lock. The range test comes before the slot is read, because the handle
// may be any number.
long HandleRegistry::liveSlot(std::uintptr_t handle, HandleKind kind) const {
    const std::uintptr_t indexPlusOne = handle & kIndexMask;
    if (indexPlusOne == 0 || indexPlusOne > slots.size()) return -1;
    const auto index = static_cast<std::uint32_t>(indexPlusOne - 1);
    const Slot& slot = slots[index];
    const bool live = slot.object != nullptr && !slot.removing && slot.kind == kind &&
                      handleOf(index, slot.generation) == handle;
    return live ? static_cast<long>(index) : -1;
}

HandleRegistry::Lease HandleRegistry::find(std::uintptr_t handle, HandleKind kind) {
    std::lock_guard<platform::Mutex> guard(lock);
    const long index = liveSlot(handle, kind);
    if (index < 0) return Lease();
    Slot& slot = slots[static_cast<std::size_t>(index)];
    ++slot.leases;
    return Lease(this, static_cast<std::uint32_t>(index), slot.object);
}

void HandleRegistry::release(std::uint32_t index) {
    std::lock_guard<platform::Mutex> guard(lock);
    Slot& slot = slots[index];
    // Woken only when a removal may be waiting. Removals of different slots share the one
    // condition variable, so all are woken and each tests its own count.
    if (--slot.leases == 0 && slot.removing) released.notify_all();
}

void* HandleRegistry::remove(std::uintptr_t handle, HandleKind kind) {
    std::unique_lock<platform::Mutex> guard(lock);
    const long found = liveSlot(handle, kind);
    if (found < 0) return nullptr;
    const auto index = static_cast<std::uint32_t>(found);
    // Set before the wait: find now refuses the slot, so its lease count can only fall.
    slots[index].removing = true;
    // slots may grow meanwhile: look the slot up again after every wake-up.
    released.wait(guard, [&] { return slots[index].leases == 0; });
    Slot& slot = slots[index];
    void* object = slot.object;
    slot.object = nullptr;
    slot.removing = false;
    slot.generation = nextGeneration(slot.generation);
    freeSlots.push_back(index);
    return object;
}

}  // namespace mutual::api
