// Cutting Kiv and custom frames out of a serial byte stream, chunk by chunk.
#include "protocol/serial_reassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/frames.h"
#include "protocol/frame_protocol.h"

using frames::Bytes;
using frames::concat;
using frames::customFrame;
using frames::kivFrame;
using frames::RecordingSink;
using frames::slice;

namespace {

constexpr std::uint8_t kProtocolType = 7;

enum class Protocol { kiv, custom };

// One chunk fed, the frames it yields and the number of bytes held after it.
struct Step {
    Bytes chunk;
    std::vector<Bytes> out;
    int held;
};

struct ReassemblyCase {
    const char* name;
    Protocol protocol;
    std::vector<Step> steps;
};

mutual::FrameRules rulesOf(Protocol protocol) {
    return protocol == Protocol::kiv ? mutual::FrameRules::kiv() : mutual::FrameRules::custom(kProtocolType);
}

class SerialReassembly : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(SerialReassembly, YieldsTheFramesOfEachChunk) {
    const ReassemblyCase& c = GetParam();
    mutual::SerialReassembler reassembler(rulesOf(c.protocol));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        // An exact heap copy, so that a read past the chunk is caught.
        const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[step.chunk.size()]);
        std::copy(step.chunk.begin(), step.chunk.end(), chunk.get());
        RecordingSink sink;
        reassembler.feed(chunk.get(), int(step.chunk.size()), sink);
        EXPECT_EQ(sink.frames, step.out) << "chunk " << i;
        EXPECT_EQ(reassembler.held(), step.held) << "chunk " << i;
    }
}

Bytes withByte(Bytes frame, std::size_t offset, std::uint8_t value) {
    frame[offset] = value;
    return frame;
}

// Frames whose lengths add up to exactly 1024 bytes, and the chunk of all of them.
struct Stream {
    std::vector<Bytes> frames;
    Bytes bytes;
};

Stream kivStream() {
    Stream stream;
    const int lengths[] = {255, 8, 100, 255, 9, 200, 197};
    for (int length : lengths) {
        stream.frames.push_back(kivFrame(length, std::uint8_t(length), {{1, std::uint8_t(length * 3)}}));
        stream.bytes = concat({stream.bytes, stream.frames.back()});
    }
    return stream;
}

Stream customStream() {
    Stream stream;
    for (int i = 0; i < 64; ++i) {
        stream.frames.push_back(customFrame(16, kProtocolType, std::uint8_t(i), {{5, std::uint8_t(i)}}));
        stream.bytes = concat({stream.bytes, stream.frames.back()});
    }
    return stream;
}

const Bytes A = kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}});
const Bytes B = kivFrame(10, 0x87, {{1, 1}});
const Bytes C = kivFrame(255, 0x3D, {{100, 0xEE}});
const Bytes badA = withByte(A, 11, A[11] ^ 1);
const Stream kivLong = kivStream();

const Bytes X = customFrame(10, kProtocolType, 0x05);
const Bytes Y = customFrame(12, kProtocolType, 0x85, {{5, 0x22}});
const Bytes badEndX = withByte(X, 9, 0x54);
const Stream customLong = customStream();

const ReassemblyCase kCases[] = {
    {"kivFrameInTwoChunks", Protocol::kiv, {{slice(A, 0, 5), {}, 5}, {slice(A, 5, 12), {A}, 0}}},
    {"kivWrongChecksumInTwoChunksIsDropped", Protocol::kiv, {{slice(badA, 0, 5), {}, 5}, {slice(badA, 5, 12), {}, 0}}},
    {"kivWrongChecksumAsAWholeChunkComesOut", Protocol::kiv, {{badA, {badA}, 0}}},
    {"kivWholeFrameWithTwoMoreBytesComesOutAsItIs", Protocol::kiv, {{concat({A, {9, 9}}), {concat({A, {9, 9}})}, 0}}},
    {"kivEightBytesBeginningWithSixComeOut",
     Protocol::kiv,
     {{{6, 1, 2, 3, 4, 5, 6, 7}, {{6, 1, 2, 3, 4, 5, 6, 7}}, 0}}},
    {"kivFrameAndTheStartOfTheNext", Protocol::kiv, {{concat({A, slice(B, 0, 3)}), {A}, 3}, {slice(B, 3, 10), {B}, 0}}},
    {"kivTwoWholeFramesInOneChunkBothComeOut", Protocol::kiv, {{concat({A, B}), {A, B}, 0}}},
    {"kivLongChunkOfBackToBackFrames", Protocol::kiv, {{kivLong.bytes, kivLong.frames, 0}}},
    {"kivLongChunkEndingInAPartialFrame",
     Protocol::kiv,
     {{concat({kivLong.bytes, slice(C, 0, 100)}), kivLong.frames, 100}, {slice(C, 100, 255), {C}, 0}}},
    {"kivChunkLargerThanTheFreeSpaceIsTakenInPieces",
     Protocol::kiv,
     {{slice(C, 0, 200), {}, 200}, {concat({slice(C, 200, 255), A, slice(B, 0, 3)}), {C, A}, 3}}},
    {"kivFirstByteBelowEightIsDropped", Protocol::kiv, {{{3, 1, 2, 3, 4}, {}, 0}, {A, {A}, 0}}},
    {"kivRestBeginningBelowEightIsDropped", Protocol::kiv, {{concat({A, {3, 1, 2}}), {A}, 0}}},
    {"kivWrongChecksumDropsTheFramesBehindIt", Protocol::kiv, {{concat({badA, B}), {}, 0}}},
    {"kivWholeFrameChunkDropsHeldBytes",
     Protocol::kiv,
     {{slice(A, 0, 5), {}, 5}, {B, {B}, 0}, {slice(A, 5, 12), {}, 0}}},
    {"kivEmptyChunkChangesNothing", Protocol::kiv, {{slice(A, 0, 5), {}, 5}, {{}, {}, 5}, {slice(A, 5, 12), {A}, 0}}},

    {"customSingleByteWaits", Protocol::custom, {{{0x55}, {}, 1}, {slice(X, 1, 10), {X}, 0}}},
    {"customSingleByteAfterAFrameWaits",
     Protocol::custom,
     {{concat({X, slice(Y, 0, 1)}), {X}, 1}, {slice(Y, 1, 12), {Y}, 0}}},
    {"customFrameInTwoChunks", Protocol::custom, {{slice(X, 0, 4), {}, 4}, {slice(X, 4, 10), {X}, 0}}},
    {"customWrongEndMarkDropsEverything",
     Protocol::custom,
     {{slice(badEndX, 0, 4), {}, 4}, {concat({slice(badEndX, 4, 10), Y}), {}, 0}}},
    {"customOtherProtocolTypeIsDropped",
     Protocol::custom,
     {{slice(customFrame(10, 8, 5), 0, 4), {}, 4}, {slice(customFrame(10, 8, 5), 4, 10), {}, 0}}},
    {"customLengthBelowEightIsDropped", Protocol::custom, {{{0x55, 0x05, 0x00, 0x07, 0x01}, {}, 0}}},
    {"customTwoWholeFramesInOneChunkBothComeOut", Protocol::custom, {{concat({X, Y}), {X, Y}, 0}}},
    {"customFrameWithTwoMoreBytesIsNotWhole",
     Protocol::custom,
     {{concat({X, slice(Y, 0, 2)}), {X}, 2}, {slice(Y, 2, 12), {Y}, 0}}},
    {"customRestWithLengthBelowEightIsDropped", Protocol::custom, {{concat({X, {0x55, 0x03}}), {X}, 0}}},
    {"customWholeFrameChunkDropsHeldBytes", Protocol::custom, {{slice(Y, 0, 5), {}, 5}, {X, {X}, 0}}},
    {"customLongChunkOfBackToBackFrames", Protocol::custom, {{customLong.bytes, customLong.frames, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Chunks, SerialReassembly, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReassemblyCase>& info) {
                             return std::string(info.param.name);
                         });

// A sink that empties the reassembler from inside its call.
class ClearingSink : public mutual::FrameSink {
public:
    explicit ClearingSink(mutual::SerialReassembler& reassembler) : reassembler(reassembler) {}
    void onFrame(const std::uint8_t*, int) override {
        ++count;
        reassembler.clear();
    }
    mutual::SerialReassembler& reassembler;
    int count = 0;
};

TEST(SerialReassembler, SinkMayEmptyTheBufferDuringItsCall) {
    mutual::SerialReassembler reassembler(rulesOf(Protocol::kiv));
    ClearingSink sink(reassembler);
    const Bytes chunk = concat({A, B, slice(A, 0, 4)});
    reassembler.feed(chunk.data(), int(chunk.size()), sink);
    EXPECT_EQ(sink.count, 1);
    EXPECT_EQ(reassembler.held(), 0);
}

}  // namespace
