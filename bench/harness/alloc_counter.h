// Counts heap allocations (malloc, calloc, realloc, the aligned forms and so
// every operator new) of the whole process, from all threads.
#pragma once

#include <cstdint>

namespace bench {

// True when this binary carries the malloc hook (not in sanitizer builds).
bool allocHookActive();
// Zeroes the count and starts counting.
void allocCountStart();
// Stops counting; answers the allocations since allocCountStart.
std::uint64_t allocCountStop();

// Used by the hook.
void allocNoteHookActive();
void allocNote();

}  // namespace bench
