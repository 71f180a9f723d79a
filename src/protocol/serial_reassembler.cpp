#include "protocol/serial_reassembler.h"

#include <algorithm>
#include <cstring>

namespace mutual {

SerialReassembler::SerialReassembler(const FrameRules& rules) : rules(rules) {}

void SerialReassembler::clear() {
    count = 0;
    outOfStep = false;
    failedUpTo = 0;
}

void SerialReassembler::feed(const std::uint8_t* data, int length, FrameSink& sink) {
    if (data == nullptr || length <= 0) {
        return;
    }
    if (rules.isCheckedFrame(data, length)) {
        if (count > 0) drop(count, sink);
        clear();
        sink.onFrame(data, length);
        return;
    }
    // Take the chunk in pieces that fit, emptying the buffer of its complete
    // frames after each one, so that a long chunk loses no frame.
    int taken = 0;
    while (taken < length) {
        const int piece = std::min(kBufferSize - count, length - taken);
        if (piece == 0) {
            drop(count, sink);  // cannot happen (a frame is at most 255 bytes); never spin
            clear();
            continue;
        }
        std::memcpy(buffer + count, data + taken, static_cast<std::size_t>(piece));
        count += piece;
        taken += piece;
        takeFrames(sink);
    }
}

void SerialReassembler::takeFrames(FrameSink& sink) {
    while (count > 0) {
        const Start front = startAt(0);
        if (front == Start::frame) {
            if (!takeFrame(sink)) return;
            continue;
        }
        if (front == Start::waiting && !outOfStep) {
            return;  // in step: the frame begun here is waited for
        }
        outOfStep = true;
        int firstWaiting = count;
        const int at = firstFrame(firstWaiting);
        if (at < 0) {
            if (firstWaiting > 0) drop(firstWaiting, sink);
            failedUpTo = count;
            return;
        }
        if (!drop(at, sink) || !takeFrame(sink)) return;
    }
}

SerialReassembler::Start SerialReassembler::startAt(int at) const {
    const std::uint8_t* bytes = buffer + at;
    const int available = count - at;
    if (!rules.couldBeginFrame(bytes, available)) {
        return Start::none;
    }
    if (available <= rules.lengthOffset()) {
        return Start::waiting;  // the length byte is still to come
    }
    const int length = bytes[rules.lengthOffset()];
    if (length < rules.minFrame() || length < 1) {
        return Start::none;
    }
    if (length > available) {
        return Start::waiting;
    }
    if (at + length <= failedUpTo || !rules.isCompleteFrameValid(bytes, length)) {
        return Start::failed;
    }
    return Start::frame;
}

// The earliest held start of a checked frame, or -1; firstWaiting is set to
// the earliest start still waiting for bytes, if it lies before.
int SerialReassembler::firstFrame(int& firstWaiting) const {
    for (int at = 0; at < count; ++at) {
        const Start start = startAt(at);
        if (start == Start::frame) {
            return at;
        }
        if (start == Start::waiting && firstWaiting == count) {
            firstWaiting = at;
        }
    }
    return -1;
}

// False when the sink cleared the reassembler during its call.
bool SerialReassembler::drop(int length, FrameSink& sink) {
    const int heldBefore = count;
    sink.onDropped(buffer, length);
    if (count != heldBefore) {
        return false;
    }
    remove(length);
    return true;
}

// The frame at the front comes out; the bytes after it are in step.
bool SerialReassembler::takeFrame(FrameSink& sink) {
    const int length = buffer[rules.lengthOffset()];
    const int heldBefore = count;
    sink.onFrame(buffer, length);
    if (count != heldBefore) {
        return false;
    }
    remove(length);
    outOfStep = false;
    return true;
}

void SerialReassembler::remove(int length) {
    count -= length;
    std::memmove(buffer, buffer + length, static_cast<std::size_t>(count));
    failedUpTo = std::max(0, failedUpTo - length);
}

}  // namespace mutual
