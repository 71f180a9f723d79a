#include "harness/alloc_counter.h"

#include <atomic>

namespace bench {
namespace {
std::atomic<bool> hookActive{false};
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
}  // namespace

bool allocHookActive() { return hookActive.load(); }

void allocCountStart() {
    allocations.store(0);
    counting.store(true);
}

std::uint64_t allocCountStop() {
    counting.store(false);
    return allocations.load();
}

void allocNoteHookActive() { hookActive.store(true, std::memory_order_relaxed); }

void allocNote() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace bench
