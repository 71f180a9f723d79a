// Replaces the global operator new and delete of the test program that
// includes this header, so that a suite can see the bytes live on the heap
// and make allocations fail on demand. Include it in exactly one file of a
// suite (each suite is a program of its own).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace mutual::test::heap {

// Bytes handed out by operator new and not yet deleted.
inline std::atomic<long long> liveBytes{0};
// Allocations that may still succeed; negative: no limit.
inline std::atomic<long long> allowance{-1};

inline long long live() { return liveBytes.load(); }
// From now on, count more allocations succeed and every later one fails,
// until allowAll.
inline void failAfter(long long count) { allowance.store(count); }
inline void allowAll() { allowance.store(-1); }

// A header in front of each block holds its size; 16 bytes keep the block's
// alignment.
constexpr std::size_t kHeader = 16;

// Never inlined into the operators, so that the compiler does not pair the
// free below with the operator new of the caller.
[[gnu::noinline]] inline void* allocate(std::size_t size) {
    long long left = allowance.load();
    while (left >= 0) {
        if (left == 0) return nullptr;
        if (allowance.compare_exchange_weak(left, left - 1)) break;
    }
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = size;
    liveBytes.fetch_add(static_cast<long long>(size));
    return static_cast<char*>(block) + kHeader;
}

[[gnu::noinline]] inline void release(void* pointer) {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer) - kHeader;
    liveBytes.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(block)));
    std::free(block);
}

// Failing on demand, for a scope.
class FailingAllocations {
public:
    explicit FailingAllocations(long long succeeding = 0) { failAfter(succeeding); }
    ~FailingAllocations() { allowAll(); }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace mutual::test::heap

void* operator new(std::size_t size) {
    void* pointer = mutual::test::heap::allocate(size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mutual::test::heap::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mutual::test::heap::allocate(size); }
void operator delete(void* pointer) noexcept { mutual::test::heap::release(pointer); }
void operator delete[](void* pointer) noexcept { mutual::test::heap::release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { mutual::test::heap::release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { mutual::test::heap::release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { mutual::test::heap::release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { mutual::test::heap::release(pointer); }
