/*
 * Keeps a process-wide count that the malloc hook feeds through allocNote while counting is on.
 * allocCountStart and allocCountStop bracket a measurement through the shared atomics, and
 * allocNote returns at once outside it. With tracing on, a counted allocation also goes to
 * traceAllocation, which tallies it by call stack in a fixed table that allocCountStop prints and
 * empties.
 */
#include "harness/alloc_counter.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {
std::atomic<bool> hookActive{false};
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

// With MUTUAL_BENCH_ALLOC_TRACE set, the call stacks of counted allocations
// are kept (the first kMaxStacks distinct ones) and printed when counting
// stops: where a steady state still allocates.
constexpr int kDepth = 10;
constexpr int kMaxStacks = 64;
struct Stack {
    void* frames[kDepth];
    int depth;
    std::uint64_t count;
};
Stack stacks[kMaxStacks];
int stackCount = 0;
std::atomic_flag stacksBusy = ATOMIC_FLAG_INIT;
// Per thread, so that one thread's trace does not make another thread skip its own.
thread_local bool inTrace = false;
const bool tracing = std::getenv("MUTUAL_BENCH_ALLOC_TRACE") != nullptr;

void traceAllocation() {
    if (inTrace) return;  // backtrace itself may allocate once
    inTrace = true;
    Stack seen;
    seen.depth = backtrace(seen.frames, kDepth);
    while (stacksBusy.test_and_set(std::memory_order_acquire)) {
    }
    int i = 0;
    while (i < stackCount && (stacks[i].depth != seen.depth ||
                              std::memcmp(stacks[i].frames, seen.frames, sizeof(void*) * seen.depth) != 0))
        ++i;
    // Once 64 distinct stacks are kept, a new one is dropped from the table, though allocations
    // has already counted it.
    if (i < stackCount) {
        ++stacks[i].count;
    } else if (stackCount < kMaxStacks) {
        seen.count = 1;
        stacks[stackCount++] = seen;
    }
    stacksBusy.clear(std::memory_order_release);
    inTrace = false;
}

void printStacks() {
    for (int i = 0; i < stackCount; ++i) {
        std::fprintf(stderr, "--- %llu allocations at:\n", static_cast<unsigned long long>(stacks[i].count));
        std::fflush(stderr);
        // Leaves out the two innermost frames, nearest the counter: a depth of 10 prints 8.
        backtrace_symbols_fd(stacks[i].frames + 2, stacks[i].depth - 2, STDERR_FILENO);
    }
    stackCount = 0;
}
}  // namespace

bool allocHookActive() { return hookActive.load(); }

void allocCountStart() {
    allocations.store(0);
    counting.store(true);
}

std::uint64_t allocCountStop() {
    // Turned off before printing, so that what the printing allocates stays out of the count.
    counting.store(false);
    if (tracing) printStacks();
    return allocations.load();
}

void allocNoteHookActive() { hookActive.store(true, std::memory_order_relaxed); }

void allocNote() {
    if (!counting.load(std::memory_order_relaxed)) return;
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (tracing) traceAllocation();
}

}  // namespace bench
