// The bytes that wait for a serial line's writer: whole frames in the order
// they were written, each with the time by which it must have gone out.
// Bounded: a frame that does not fit is refused. A frame stays queued, and
// its bytes counted, until the writer is done with it. The serial port
// guards it with its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ring_queue.h"
#include "platform/thread.h"

namespace mutual {

class SerialOutput {
public:
    using Clock = platform::MonotonicClock;

    explicit SerialOutput(std::size_t capacity) : capacity(capacity) {}

    // Copies the frame in; false if it does not fit (or no memory).
    bool push(const std::uint8_t* data, std::size_t length, Clock::time_point deadline);
    bool empty() const { return frames.empty(); }
    std::size_t bytes() const { return used; }
    std::size_t frameCount() const { return frames.size(); }

    // Copies the oldest frame to out, which holds capacity bytes, and
    // answers its length and deadline. The frame stays queued until pop().
    std::size_t front(std::uint8_t* out, Clock::time_point* deadline) const;
    void pop();
    // The oldest frames in one piece, for one write: copies to out as many
    // whole frames as fit in room bytes (the oldest always; out holds
    // capacity bytes) while none is due before the oldest, and answers their
    // bytes, their count and the oldest one's deadline, the earliest of
    // them. They stay queued until pop(count).
    std::size_t frontRun(std::uint8_t* out, std::size_t room, std::size_t* count, Clock::time_point* deadline) const;
    void pop(std::size_t count);
    void clear();

private:
    struct Frame {
        std::size_t length = 0;
        Clock::time_point deadline;
    };

    const std::size_t capacity;
    std::vector<std::uint8_t> ring;  // made at the first push
    std::size_t head = 0;            // where the oldest frame begins
    std::size_t used = 0;
    RingQueue<Frame> frames;
};

}  // namespace mutual
