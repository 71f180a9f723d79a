// Replaces glibc's allocation entry points with counting forwarders, so that
// the allocation figure sees every heap allocation of every thread.
#include <cstddef>

#include "harness/alloc_counter.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
    bench::allocNote();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    bench::allocNote();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    bench::allocNote();
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    bench::allocNote();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    void* pointer = memalign(alignment, size);
    if (pointer == nullptr) return 12;  // ENOMEM
    *result = pointer;
    return 0;
}

void free(void* pointer) { __libc_free(pointer); }
}

namespace {
// Marks the hook as present before main runs.
const bool hookMarked = (bench::allocNoteHookActive(), true);
}  // namespace
