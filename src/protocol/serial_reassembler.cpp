#include "protocol/serial_reassembler.h"

#include <algorithm>
#include <cstring>

namespace mutual {

SerialReassembler::SerialReassembler(const FrameRules& rules) : rules(rules) {}

void SerialReassembler::feed(const std::uint8_t* data, int length, FrameSink& sink) {
    if (data == nullptr || length <= 0) {
        return;
    }
    if (rules.isValidFrame(data, length)) {
        dropHeld(sink);
        sink.onFrame(data, length);
        return;
    }
    // Take the chunk in pieces that fit, emptying the buffer of its complete
    // frames after each one, so that a long chunk loses no frame.
    int taken = 0;
    while (taken < length) {
        const int piece = std::min(kBufferSize - count, length - taken);
        if (piece == 0) {
            dropHeld(sink);  // cannot happen (a frame is at most 255 bytes); never spin
            continue;
        }
        std::memcpy(buffer + count, data + taken, static_cast<std::size_t>(piece));
        count += piece;
        taken += piece;
        takeFrames(sink);
    }
}

void SerialReassembler::takeFrames(FrameSink& sink) {
    const int lengthOffset = rules.lengthOffset();
    while (count > lengthOffset) {
        const int frameLength = buffer[lengthOffset];
        if (frameLength < kMinFrame) {
            dropHeld(sink);  // these bytes cannot begin a frame
            return;
        }
        if (frameLength > count) {
            return;  // wait for the rest
        }
        if (!rules.isCompleteFrameValid(buffer, frameLength)) {
            dropHeld(sink);
            return;
        }
        const int heldBefore = count;
        sink.onFrame(buffer, frameLength);
        if (count != heldBefore) {
            return;  // the sink emptied the buffer
        }
        count -= frameLength;
        std::memmove(buffer, buffer + frameLength, static_cast<std::size_t>(count));
    }
}

void SerialReassembler::dropHeld(FrameSink& sink) {
    const int dropped = count;
    count = 0;
    if (dropped > 0) sink.onDropped(buffer, dropped);
}

}  // namespace mutual
