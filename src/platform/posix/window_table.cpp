#include "platform/posix/window_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace mutual::platform::posix {

// One window's place. state: the generation of the window in it (high 32
// bits), whether that window is filed (kLive), and how many users hold it.
struct WindowSlot {
    std::atomic<std::uint64_t> state{0};
    std::uint32_t index = 0;
    alignas(Window) unsigned char storage[sizeof(Window)];

    Window* window() { return std::launder(reinterpret_cast<Window*>(storage)); }
};

namespace {

using WindowId = std::uintptr_t;

constexpr std::uint64_t kLive = std::uint64_t{1} << 31;
constexpr std::uint64_t kUsers = kLive - 1;
constexpr int kIndexBits = 20;  // at most 2^20 windows at once
constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kIndexBits) - 1;
constexpr int kChunkBits = 8;
constexpr std::uint32_t kChunkSlots = std::uint32_t{1} << kChunkBits;
constexpr std::uint32_t kChunkCount = std::uint32_t{1} << (kIndexBits - kChunkBits);
// Generations a handle can carry beside the index; a slot whose generations
// are used up is never used again, so that no handle is ever reused.
constexpr std::uint64_t kGenerationBits = sizeof(WindowId) * 8 - kIndexBits < 32 ? sizeof(WindowId) * 8 - kIndexBits : 32;
constexpr std::uint64_t kLastGeneration = (std::uint64_t{1} << kGenerationBits) - 1;

std::uint64_t generationOf(std::uint64_t state) { return state >> 32; }

struct WindowTable {
    // Chunks of slots, made as needed, never freed: a look-up may read a slot
    // whatever happens to its window meanwhile.
    std::atomic<WindowSlot*> chunks[kChunkCount] = {};
    std::mutex mutex;  // making and freeing slots only, never a look-up
    std::vector<std::uint32_t> freeSlots;
    std::uint32_t slotsMade = 0;
};

// Which window each watched socket notifies. Taken before a window's own lock.
struct SocketTable {
    std::mutex mutex;
    std::unordered_map<int, HWND> windows;
};

// Never destroyed, so that windows used during static destruction still work.
WindowTable& windowTable() {
    static WindowTable* table = new WindowTable;
    return *table;
}

SocketTable& socketTable() {
    static SocketTable* table = new SocketTable;
    return *table;
}

WindowSlot* slotAt(std::uint32_t index) {
    WindowSlot* chunk = windowTable().chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index & (kChunkSlots - 1)];
}

// A free slot (its window destroyed, its generation moved on), or null when
// the table is full or out of memory.
WindowSlot* claimSlot() {
    WindowTable& table = windowTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (!table.freeSlots.empty()) {
        const std::uint32_t index = table.freeSlots.back();
        table.freeSlots.pop_back();
        return slotAt(index);
    }
    if (table.slotsMade == kChunkCount * kChunkSlots) return nullptr;
    const std::uint32_t index = table.slotsMade;
    std::atomic<WindowSlot*>& chunk = table.chunks[index >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        WindowSlot* made = new (std::nothrow) WindowSlot[kChunkSlots];
        if (made == nullptr) return nullptr;
        for (std::uint32_t i = 0; i < kChunkSlots; ++i) {
            made[i].index = index + i;
            made[i].state.store(std::uint64_t{1} << 32, std::memory_order_relaxed);  // generation 1, empty
        }
        chunk.store(made, std::memory_order_release);
    }
    ++table.slotsMade;
    return slotAt(index);
}

// Without memory for the free list the slot is lost, nothing else.
void returnSlot(WindowSlot* slot) {
    WindowTable& table = windowTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    try {
        table.freeSlots.push_back(slot->index);
    } catch (const std::bad_alloc&) {
    }
}

// Destroys the window of a slot that nobody holds any more and that is out of
// the table, then frees the slot for a later generation.
void destroyWindow(WindowSlot* slot) {
    const std::uint64_t generation = generationOf(slot->state.load(std::memory_order_acquire));
    slot->window()->~Window();
    if (generation == kLastGeneration) {
        slot->state.store(generation << 32, std::memory_order_release);  // retired
        return;
    }
    slot->state.store((generation + 1) << 32, std::memory_order_release);
    returnSlot(slot);
}

WindowSlot* slotOf(HWND handle, std::uint64_t* generation) {
    const WindowId id = reinterpret_cast<WindowId>(handle);
    *generation = static_cast<std::uint64_t>(id >> kIndexBits);
    return *generation == 0 ? nullptr : slotAt(static_cast<std::uint32_t>(id & kIndexMask));
}

// Counts one more user of the handle's window, and takes it out of the table
// as well when removing; false for an unknown or removed window.
WindowSlot* holdWindow(HWND handle, bool removing) {
    std::uint64_t generation = 0;
    WindowSlot* slot = slotOf(handle, &generation);
    if (slot == nullptr) return nullptr;
    std::uint64_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
        if (generationOf(state) != generation || (state & kLive) == 0) return nullptr;
        if ((state & kUsers) == kUsers) return nullptr;  // more users than the count holds
        const std::uint64_t held = (removing ? state & ~kLive : state) + 1;
        if (slot->state.compare_exchange_weak(state, held, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return slot;
        }
    }
}

}  // namespace

WindowRef& WindowRef::operator=(WindowRef&& other) noexcept {
    if (this != &other) {
        reset();
        slot = other.slot;
        other.slot = nullptr;
    }
    return *this;
}

Window* WindowRef::get() const { return slot == nullptr ? nullptr : slot->window(); }

void WindowRef::reset() {
    if (slot == nullptr) return;
    const std::uint64_t left = slot->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((left & (kLive | kUsers)) == 0) destroyWindow(slot);
    slot = nullptr;
}

HWND addWindow(WindowHandler* handler) {
    WindowSlot* slot = claimSlot();
    if (slot == nullptr) return nullptr;
    const std::uint64_t generation = generationOf(slot->state.load(std::memory_order_relaxed));
    Window* window = nullptr;
    try {
        window = new (slot->storage) Window(handler);
    } catch (const std::bad_alloc&) {
        returnSlot(slot);
        return nullptr;
    }
    if (!window->queue.isValid()) {
        window->~Window();
        returnSlot(slot);
        return nullptr;
    }
    slot->state.store((generation << 32) | kLive, std::memory_order_release);
    return reinterpret_cast<HWND>((static_cast<WindowId>(generation) << kIndexBits) | slot->index);
}

WindowRef findWindow(HWND handle) { return WindowRef(holdWindow(handle, false)); }

WindowRef removeWindow(HWND handle) { return WindowRef(holdWindow(handle, true)); }

bool watchSocket(int fd, HWND window, UINT message) {
    SocketTable& sockets = socketTable();
    std::lock_guard<std::mutex> guard(sockets.mutex);
    auto previous = sockets.windows.find(fd);
    if (previous != sockets.windows.end()) {
        if (WindowRef old = findWindow(previous->second)) {
            old->queue.unwatchSocket(fd);
        }
        sockets.windows.erase(previous);
    }
    WindowRef target = findWindow(window);
    if (!target || !target->queue.watchSocket(fd, message)) {
        return false;
    }
    try {
        sockets.windows[fd] = window;
    } catch (const std::bad_alloc&) {
        target->queue.unwatchSocket(fd);
        return false;
    }
    return true;
}

void unwatchSocket(int fd) {
    SocketTable& sockets = socketTable();
    std::lock_guard<std::mutex> guard(sockets.mutex);
    auto found = sockets.windows.find(fd);
    if (found == sockets.windows.end()) {
        return;
    }
    if (WindowRef window = findWindow(found->second)) {
        window->queue.unwatchSocket(fd);
    }
    sockets.windows.erase(found);
}

}  // namespace mutual::platform::posix
