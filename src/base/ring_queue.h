// A first-in first-out queue in one ring of slots that only ever grows: once
// it has held its peak, pushing and popping allocate nothing (a std::deque
// allocates and frees a block every few dozen entries in a steady flow).
#pragma once

#include <cstddef>
#include <vector>

namespace mutual {

template <typename T>
class RingQueue {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    T& front() { return slots[head]; }
    const T& front() const { return slots[head]; }
    T& back() { return (*this)[count - 1]; }
    T& operator[](std::size_t index) { return slots[(head + index) & (slots.size() - 1)]; }
    const T& operator[](std::size_t index) const { return slots[(head + index) & (slots.size() - 1)]; }

    // May throw std::bad_alloc while growing; the queue is then unchanged.
    void push_back(const T& value) {
        if (count == slots.size()) grow();
        slots[(head + count) & (slots.size() - 1)] = value;
        ++count;
    }
    // Room for count entries, so that pushing up to that many allocates
    // nothing. May throw std::bad_alloc; the queue is then unchanged.
    void reserve(std::size_t count) {
        if (count <= slots.size()) return;
        std::size_t size = slots.empty() ? 16 : slots.size();
        while (size < count) size *= 2;
        resize(size);
    }
    void pop_front() {
        head = (head + 1) & (slots.size() - 1);
        --count;
    }
    void clear() {
        head = 0;
        count = 0;
    }

    template <typename Queue, typename Value>
    class Iterator {
    public:
        Iterator(Queue* queue, std::size_t index) : queue(queue), index(index) {}
        Value& operator*() const { return (*queue)[index]; }
        Value* operator->() const { return &(*queue)[index]; }
        Iterator& operator++() {
            ++index;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index == other.index; }
        bool operator!=(const Iterator& other) const { return index != other.index; }

    private:
        Queue* queue;
        std::size_t index;
    };
    using iterator = Iterator<RingQueue, T>;
    using const_iterator = Iterator<const RingQueue, const T>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, count}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count}; }

private:
    // Doubles the ring (a power of two, so that positions wrap with a mask)
    // and lays the entries out from slot 0.
    void grow() { resize(slots.empty() ? 16 : slots.size() * 2); }
    void resize(std::size_t size) {
        std::vector<T> larger(size);
        for (std::size_t i = 0; i < count; ++i) larger[i] = (*this)[i];
        slots.swap(larger);
        head = 0;
    }

    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;
};

}  // namespace mutual
