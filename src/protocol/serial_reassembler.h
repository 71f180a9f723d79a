// Cuts frames out of a serial byte stream. A chunk that is a whole frame by
// itself comes out as it is (held bytes are dropped). Otherwise the bytes are
// held in a 256-byte buffer whose first byte is always the start of a frame;
// every complete frame in it comes out, in order. A chunk larger than the
// free space is taken in pieces, so nothing is written past the buffer.
#pragma once

#include <cstdint>

#include "protocol/frame_protocol.h"

namespace mutual {

// Receives each frame that comes out, and each run of bytes dropped because
// it formed no frame; the bytes are valid during the call. A sink may clear
// the reassembler but must not feed it.
class FrameSink {
public:
    virtual void onFrame(const std::uint8_t* frame, int length) = 0;
    virtual void onDropped(const std::uint8_t*, int) {}

protected:
    ~FrameSink() = default;
};

class SerialReassembler {
public:
    static constexpr int kBufferSize = 256;
    static constexpr int kMinFrame = 8;

    // The rules are copied: they are a table pointer and a protocol type.
    explicit SerialReassembler(const FrameRules& rules);

    // Takes one chunk of any length and hands every frame it completes to
    // sink, in order.
    void feed(const std::uint8_t* data, int length, FrameSink& sink);
    void clear() { count = 0; }
    int held() const { return count; }

private:
    void takeFrames(FrameSink& sink);
    void dropHeld(FrameSink& sink);

    const FrameRules rules;
    std::uint8_t buffer[kBufferSize];
    int count = 0;
};

}  // namespace mutual
