// Cuts frames out of a serial byte stream. Every frame that comes out has
// passed the protocol's full check (Kiv: its checksum; custom: marks, length
// and protocol type), however its bytes arrived.
//
// - A chunk that is a whole frame by itself and passes the full check comes
//   out as it is (a Kiv chunk may carry two bytes more); the held bytes are
//   dropped. Any other chunk is added to the held bytes.
// - In step: the held bytes begin where a frame came out, or where the
//   reassembler began (or was cleared). A frame that begins there is waited
//   for until its length byte's count of bytes is held, and nothing inside it
//   is searched: a long frame split across many reads always comes out whole.
//   Complete and checked, it comes out and the next one is in step too.
//   Bytes there that cannot begin a frame, or a complete frame that fails
//   the check, put the reassembler out of step.
// - Out of step (after skipped bytes, until a frame comes out): every held
//   byte is a possible frame start, the first as much as the others. The
//   earliest start whose frame is complete and passes the full check comes
//   out, even when an earlier start still waits for its bytes: a bogus long
//   length in noise never holds back a checked frame behind it. The bytes
//   before that frame are dropped. While no such frame is held, the bytes
//   from the earliest start that could still become one are kept, and those
//   before it dropped.
//
// So noise right after a frame that claims a long length (as a long frame's
// start would) holds the frames behind it until that length has arrived;
// then they come out, in order. Out of step, the 8-bit Kiv checksum is all
// that tells noise from a frame: the first frame after noise, if long, can
// carry bytes that pass for a checked frame, which then comes out in its
// place (for random content, one frame of 200 bytes in four, two of 255 in
// five; a frame of 64 bytes one in forty). Custom frames need both marks and
// the protocol type to be mistaken.
//
// No frame shorter than the protocol's minimum comes out, whatever its
// length byte says (so that a length of 0 can never stall the buffer).
//
// Skipped bytes go to the sink's onDropped in runs. The bytes are held in a
// 256-byte buffer; a chunk larger than the free space is taken in pieces, so
// nothing is written past the buffer and no frame is lost for room.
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

    // The rules are copied: they are a table pointer and a protocol type.
    explicit SerialReassembler(const FrameRules& rules);

    // Takes one chunk of any length and hands every frame it completes to
    // sink, in order.
    void feed(const std::uint8_t* data, int length, FrameSink& sink);
    void clear();
    int held() const { return count; }
    // Out of step: bytes were skipped since the last frame came out.
    bool searching() const { return outOfStep; }

private:
    enum class Start { none, waiting, failed, frame };

    void takeFrames(FrameSink& sink);
    Start startAt(int at) const;
    int firstFrame(int& firstWaiting) const;
    bool drop(int length, FrameSink& sink);
    bool takeFrame(FrameSink& sink);
    void remove(int length);

    const FrameRules rules;
    std::uint8_t buffer[kBufferSize];
    int count = 0;
    bool outOfStep = false;
    // Every frame that begins in the held bytes and ends at or before this
    // count has been checked and failed: held bytes never change, so no
    // frame is checked twice while more bytes arrive.
    int failedUpTo = 0;
};

}  // namespace mutual
