// The live objects of the C interface. A handle given to a host is not a
// pointer but a slot number and that slot's generation, looked up here before
// every use and never read as memory: a garbage value, a zeroed buffer, a
// pointer to something else, a handle of another kind or of an object already
// destroyed finds no live entry and is refused. A slot's generation moves on
// at every destroy, so a stale handle does not reach the object that later
// took its slot (until the generation wraps: 2^12 reuses of one slot in a
// 32-bit process, 2^32 in a 64-bit one).
//
// A call holds a lease on its object; destroy takes the entry out at once
// (later look-ups fail) and waits for the leases still held before it frees
// the object, so a call on one thread never meets an object freed by another.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/thread.h"

namespace mutual::api {

enum class HandleKind : std::uint8_t { Exchange = 1, EventUdp = 2, EventSerial = 3 };

class HandleRegistry {
public:
    // An object in use by one call; holds off its destroy until it ends.
    class Lease {
    public:
        Lease() = default;
        Lease(HandleRegistry* registry, std::uint32_t slot, void* object)
            : registry(registry), slot(slot), object(object) {}
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        explicit operator bool() const { return object != nullptr; }
        void* get() const { return object; }

    private:
        HandleRegistry* registry = nullptr;
        std::uint32_t slot = 0;
        void* object = nullptr;
    };

    static HandleRegistry& instance();

    // Files a new object; answers its handle, never 0. Throws std::bad_alloc
    // when the table cannot grow or is full.
    std::uintptr_t add(HandleKind kind, void* object);
    // The live object of this handle and kind, leased; empty otherwise.
    Lease find(std::uintptr_t handle, HandleKind kind);
    // Takes the object out of the table, waits until no call holds it and
    // answers it for the caller to free; null for a handle that names no live
    // object of this kind (a second destroy among them).
    void* remove(std::uintptr_t handle, HandleKind kind);

private:
    struct Slot {
        void* object = nullptr;
        std::uint32_t generation = 0;
        std::uint32_t leases = 0;
        HandleKind kind = HandleKind::Exchange;
        bool removing = false;
    };

    // The slot a handle names when it is live: its index, or -1.
    long liveSlot(std::uintptr_t handle, HandleKind kind) const;
    void release(std::uint32_t slot);

    platform::Mutex lock;
    platform::ConditionVariable released;
    std::vector<Slot> slots;
    std::deque<std::uint32_t> freeSlots;  // reused oldest first, so a slot comes back late
};

}  // namespace mutual::api
