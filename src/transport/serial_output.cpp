/*
 * Stores frame bytes end to end in a ring, with lengths and deadlines in a queue of the same
 * order; used is the sum of those lengths. Reading copies and pop removes, so front and frontRun
 * need a frame in the queue.
 */
#include "transport/serial_output.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mutual {

bool SerialOutput::push(const std::uint8_t* data, std::size_t length, Clock::time_point deadline) {
    // Written as a subtraction, which cannot wrap because used never exceeds capacity.
    if (length > capacity - used) return false;
    try {
        if (ring.empty()) ring.resize(capacity);
        frames.push_back(Frame{length, deadline});
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t tail = (head + used) % capacity;
    // With capacity 10, head 6 and used 2, a frame of 5 puts 2 bytes at 8 and 3 at 0.
    std::size_t first = std::min(length, capacity - tail);
    std::memcpy(ring.data() + tail, data, first);
    std::memcpy(ring.data(), data + first, length - first);
    used += length;
    return true;
}

std::size_t SerialOutput::front(std::uint8_t* out, Clock::time_point* deadline) const {
    const Frame& frame = frames.front();
    std::size_t first = std::min(frame.length, capacity - head);
    std::memcpy(out, ring.data() + head, first);
    std::memcpy(out + first, ring.data(), frame.length - first);
    *deadline = frame.deadline;
    return frame.length;
}

void SerialOutput::pop() {
    const std::size_t length = frames.front().length;
    frames.pop_front();
    used -= length;
    head = used == 0 ? 0 : (head + length) % capacity;
}

std::size_t SerialOutput::frontRun(std::uint8_t* out, std::size_t room, std::size_t* count,
                                   Clock::time_point* deadline) const {
    const Clock::time_point first = frames.front().deadline;
    std::size_t bytes = 0;
    std::size_t taken = 0;
    for (const Frame& frame : frames) {
        // With room 10 and lengths 4, 5, 3 the run stops at 9 bytes, since 12 would not fit.
        if (taken > 0 && (bytes + frame.length > room || frame.deadline < first)) break;
        bytes += frame.length;
        ++taken;
    }
    const std::size_t start = head;
    const std::size_t firstPart = std::min(bytes, capacity - start);
    std::memcpy(out, ring.data() + start, firstPart);
    std::memcpy(out + firstPart, ring.data(), bytes - firstPart);
    *count = taken;
    *deadline = first;
    return bytes;
}

void SerialOutput::pop(std::size_t count) {
    for (std::size_t i = 0; i < count && !frames.empty(); ++i) pop();
}

// The ring keeps its memory for the next push.
void SerialOutput::clear() {
    frames.clear();
    head = 0;
    used = 0;
}

}  // namespace mutual
