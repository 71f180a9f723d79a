// Cutting Kiv and custom frames out of a serial byte stream, chunk by chunk.
#include "protocol/serial_reassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <ostream>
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

// The one type the custom rules are made with; frames of another type, such as 8 in the cases
// below, must be dropped.
constexpr std::uint8_t kProtocolType = 7;

enum class Protocol { kiv, custom };

// One chunk fed, the frames it yields and the number of bytes held after it.
struct Step {
    Bytes chunk;
    std::vector<Bytes> out;
    int held;
};

struct ReassemblyCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    Protocol protocol;
    // Fed in order to one reassembler, so bytes held after one step are still there for the next.
    std::vector<Step> steps;
};

// GoogleTest finds this by argument lookup in the type's own namespace and prints the name instead
// of a dump of the bytes.
void PrintTo(const ReassemblyCase& c, std::ostream* out) { *out << c.name; }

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
        // A new sink for each chunk, so that a frame that comes out one chunk too early or too
        // late fails the step.
        RecordingSink sink;
        reassembler.feed(chunk.get(), int(step.chunk.size()), sink);
        EXPECT_EQ(sink.frames, step.out) << "chunk " << i;
        EXPECT_EQ(reassembler.held(), step.held) << "chunk " << i;
    }
}

// The frame is taken by value, so the constant it came from stays as it was. The offset must lie
// inside the frame.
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
    // 255 + 8 + 100 + 255 + 9 + 200 + 197 = 1024. The shortest and longest lengths used here stand
    // next to each other.
    const int lengths[] = {255, 8, 100, 255, 9, 200, 197};
    for (int length : lengths) {
        stream.frames.push_back(kivFrame(length, std::uint8_t(length), {{1, std::uint8_t(length * 3)}}));
        stream.bytes = concat({stream.bytes, stream.frames.back()});
    }
    return stream;
}

Stream customStream() {
    Stream stream;
    // 64 frames of 16 bytes make the 1024. Each carries its index, so a lost or swapped frame
    // shows up.
    for (int i = 0; i < 64; ++i) {
        stream.frames.push_back(customFrame(16, kProtocolType, std::uint8_t(i), {{5, std::uint8_t(i)}}));
        stream.bytes = concat({stream.bytes, stream.frames.back()});
    }
    return stream;
}

// These constants are built from top to bottom at start-up, and later ones and the case tables
// copy from earlier ones, so their order must be kept.
const Bytes A = kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}});
const Bytes B = kivFrame(10, 0x87, {{1, 1}});
const Bytes C = kivFrame(255, 0x3D, {{100, 0xEE}});
// Flipping the lowest bit of the last byte turns the checksum 25 into 24, while the length and all
// other bytes stay right.
const Bytes badA = withByte(A, 11, A[11] ^ 1);
const Stream kivLong = kivStream();

const Bytes X = customFrame(10, kProtocolType, 0x05);
const Bytes Y = customFrame(12, kProtocolType, 0x85, {{5, 0x22}});
const Bytes badEndX = withByte(X, 9, 0x54);
const Stream customLong = customStream();

// The held counts follow from what the first waiting byte announces. In the last Kiv case 0xFF
// right after A announces 255 bytes: it, 0x13 and the 10 bytes of B make 12 held. The next 243
// bytes complete the 255, the checksum fails, and only then does B come out. In the case of a
// chunk larger than the free space, 200 bytes of C wait, the next 55 finish it, A follows whole,
// and 3 bytes of B remain.
const ReassemblyCase kCases[] = {
    {"kivFrameInTwoChunks", Protocol::kiv, {{slice(A, 0, 5), {}, 5}, {slice(A, 5, 12), {A}, 0}}},
    // The checksum byte of the failed frame (24) could begin the next one.
    {"kivWrongChecksumInTwoChunksIsDropped", Protocol::kiv, {{slice(badA, 0, 5), {}, 5}, {slice(badA, 5, 12), {}, 1}}},
    {"kivWrongChecksumAsAWholeChunkIsNotTaken", Protocol::kiv, {{badA, {}, 1}, {B, {B}, 0}}},
    {"kivWrongChecksumWithTwoMoreBytesAsAWholeChunkIsNotTaken", Protocol::kiv, {{concat({badA, {9, 9}}), {}, 3}}},
    {"kivWholeFrameWithTwoMoreBytesComesOutAsItIs", Protocol::kiv, {{concat({A, {9, 9}}), {concat({A, {9, 9}})}, 0}}},
    {"kivEightBytesBeginningWithSixComeOutWhenTheSixHoldTheirChecksum",
     Protocol::kiv,
     {{{6, 1, 2, 3, 4, 16, 7, 7}, {{6, 1, 2, 3, 4, 16, 7, 7}}, 0}, {{6, 1, 2, 3, 4, 5, 6, 7}, {}, 0}}},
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
    {"kivFrameBehindAWrongChecksumComesOut", Protocol::kiv, {{concat({badA, B}), {B}, 0}}},
    // The tail of A ends in its checksum byte (25), which could begin a frame.
    {"kivWholeFrameChunkDropsHeldBytes",
     Protocol::kiv,
     {{slice(A, 0, 5), {}, 5}, {B, {B}, 0}, {slice(A, 5, 12), {}, 1}}},
    {"kivEmptyChunkChangesNothing", Protocol::kiv, {{slice(A, 0, 5), {}, 5}, {{}, {}, 5}, {slice(A, 5, 12), {A}, 0}}},
    {"kivNoiseRightAfterAFrameHoldsTheFramesBehindUntilItsLengthHasArrived",
     Protocol::kiv,
     {{concat({A, {0xFF, 0x13}, B}), {A}, 12}, {Bytes(243, 0), {B}, 0}}},

    {"customSingleByteWaits", Protocol::custom, {{{0x55}, {}, 1}, {slice(X, 1, 10), {X}, 0}}},
    {"customSingleByteOtherThanTheMarkIsDropped", Protocol::custom, {{{0x01}, {}, 0}, {slice(X, 0, 4), {}, 4}}},
    {"customSingleByteAfterAFrameWaits",
     Protocol::custom,
     {{concat({X, slice(Y, 0, 1)}), {X}, 1}, {slice(Y, 1, 12), {Y}, 0}}},
    {"customFrameInTwoChunks", Protocol::custom, {{slice(X, 0, 4), {}, 4}, {slice(X, 4, 10), {X}, 0}}},
    {"customWrongEndMarkIsSkippedAndTheFrameBehindComesOut",
     Protocol::custom,
     {{slice(badEndX, 0, 4), {}, 4}, {concat({slice(badEndX, 4, 10), Y}), {Y}, 0}}},
    // The protocol type rules the bytes out as soon as it has arrived; the
    // final 0x55 could begin a frame.
    {"customOtherProtocolTypeIsDropped",
     Protocol::custom,
     {{slice(customFrame(10, 8, 5), 0, 3), {}, 3}, {slice(customFrame(10, 8, 5), 3, 10), {}, 1}}},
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

// Keeps the frames and counts the bytes dropped.
class CountingSink : public RecordingSink {
public:
    // Adds up over all calls, while the base class goes on recording the frames.
    void onDropped(const std::uint8_t*, int length) override { dropped += length; }
    int dropped = 0;
};

// The pieces of bytes between the given cuts.
std::vector<Bytes> piecesOf(const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    std::vector<Bytes> pieces;
    std::size_t from = 0;
    // Runs once more than there are cuts, for the piece after the last one; without cuts that is
    // the whole stream. Cuts must ascend, as each piece starts where the one before ended.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        pieces.push_back(slice(bytes, from, to));
        from = to;
    }
    return pieces;
}

// A Kiv read of a whole frame and two more bytes is taken whole, the two
// bytes with it (as a datagram is): cuts that make one change the outcome
// on purpose, and the tests below leave them out.
bool takesTwoMoreBytes(Protocol protocol, const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    if (protocol != Protocol::kiv) return false;
    for (const Bytes& piece : piecesOf(bytes, cuts)) {
        // The size is tested first, so that piece[0] exists. A of 12 bytes with two more is 14 =
        // 12 + 2 and counts. A piece of 8 bytes starting with 6 counts too, if its first six hold
        // their checksum.
        if (piece.size() >= 8 && piece.size() == piece[0] + 2u && mutual::kiv::hasValidChecksum(piece.data())) {
            return true;
        }
    }
    return false;
}

// Feeds bytes in pieces that end at the given cuts.
std::vector<Bytes> feedCut(Protocol protocol, const Bytes& bytes, const std::vector<std::size_t>& cuts,
                           int* dropped = nullptr) {
    // Made anew for each call, so nothing held from one way of cutting reaches the next.
    mutual::SerialReassembler reassembler(rulesOf(protocol));
    CountingSink sink;
    for (const Bytes& piece : piecesOf(bytes, cuts)) {
        reassembler.feed(piece.data(), int(piece.size()), sink);
    }
    // Bytes still held when the stream ends are in neither result: they are not frames and have
    // not been dropped.
    if (dropped != nullptr) *dropped = sink.dropped;
    return sink.frames;
}

std::vector<std::size_t> cutsEvery(std::size_t size, std::size_t step) {
    std::vector<std::size_t> cuts;
    // Stops short of the size, so the last piece is not empty: size 8 with step 4 gives one cut,
    // at 4. A step of 0 would loop without end.
    for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
    return cuts;
}

// One stream with noise in it, and the frames it must yield however it is
// cut into reads.
struct NoiseCase {
    const char* name;
    Protocol protocol;
    Bytes stream;
    std::vector<Bytes> out;
    int dropped;  // when the stream comes in one read
};

void PrintTo(const NoiseCase& c, std::ostream* out) { *out << c.name; }

const Bytes R1 = kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}, {8, 1}});
const Bytes R2 = kivFrame(11, 0x05, {{1, 1}, {2, 2}, {10, 0xAB}});
// Written out byte by byte, independent of the frame builder: the first byte is the length 8, and
// the last, 0x12, is 18 = 8 + 1 + 2 + 7.
const Bytes issueFrame = {0x08, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x12};

// After a byte that can begin no frame, a long length must no longer hold back the frames behind
// it: in the truncated case 0x00 and the 100 bytes of C are dropped, 101 in all, and A and B come
// out. Of 255 bytes of 0xFF only the first is dropped, once the checksum over them has failed; the
// other 254 still wait for a 255th.
const NoiseCase kNoiseCases[] = {
    {"kivOneByteBeforeAFrame", Protocol::kiv, concat({{0x01}, issueFrame}), {issueFrame}, 1},
    {"kivBogusLongLengthBetweenTwoRequests", Protocol::kiv, concat({R1, {0x00, 0xFF, 0x13}, R2}), {R1, R2}, 3},
    {"kivRunOfFFBeforeAFrame", Protocol::kiv, concat({Bytes(300, 0xFF), A}), {A}, 300},
    {"kivRunOf255FFIsNoFrame", Protocol::kiv, Bytes(255, 0xFF), {}, 1},
    {"kivRunOf257FFIsNoFrame", Protocol::kiv, Bytes(257, 0xFF), {}, 3},
    {"kivWrongChecksumBeforeAFrame", Protocol::kiv, concat({badA, B}), {B}, 12},
    {"kivNoiseInsideAFrame", Protocol::kiv, concat({slice(A, 0, 5), {0x00, 0xFF}, slice(A, 5, 12), B}), {B}, 14},
    {"kivTruncatedLongFrameAfterNoiseHoldsNothingBack",
     Protocol::kiv,
     concat({{0x00}, slice(C, 0, 100), A, B}),
     {A, B},
     101},
    {"customTwoBytesBeforeAFrame", Protocol::custom, concat({{0x01, 0x02}, X}), {X}, 2},
    {"customBogusLongLengthBetweenTwoFrames",
     Protocol::custom,
     concat({X, {0x01, 0x55, 0xFF, 0x00, kProtocolType}, Y}),
     {X, Y},
     5},
    {"customWrongEndMarkBeforeAFrame", Protocol::custom, concat({badEndX, Y}), {Y}, 10},
    {"customMarksBeforeAFrame", Protocol::custom, concat({{0x55, 0x55, 0x55}, X}), {X}, 3},
};

class SerialNoise : public ::testing::TestWithParam<NoiseCase> {};

// The stream is fed whole, then byte by byte, then in two reads for each possible cut, and the
// frames must be the same. The dropped count is compared for the single read only.
TEST_P(SerialNoise, YieldsTheSameFramesHoweverTheStreamIsCut) {
    const NoiseCase& c = GetParam();
    int dropped = 0;
    EXPECT_EQ(feedCut(c.protocol, c.stream, {}, &dropped), c.out) << "in one read";
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(feedCut(c.protocol, c.stream, cutsEvery(c.stream.size(), 1)), c.out) << "a byte at a time";
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
        // For R1, 0x00, 0xFF, 0x13, R2 a cut at 14 makes a first read of 14 = 12 + 2 bytes, which
        // comes out as one piece and not as R1.
        if (takesTwoMoreBytes(c.protocol, c.stream, {cut})) continue;
        EXPECT_EQ(feedCut(c.protocol, c.stream, {cut}), c.out) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SerialNoise, ::testing::ValuesIn(kNoiseCases),
                         [](const ::testing::TestParamInfo<NoiseCase>& info) { return std::string(info.param.name); });

// Long frames that carry whole checked frames inside, at offsets no cut
// below makes a read of by itself (the rule that such a read is taken whole
// stands).
Bytes kivLongFrameWithFramesInside() {
    // Bytes 7 and 8 imitate the start of another long frame, to tempt a search that looks inside.
    Bytes frame = kivFrame(255, 0x3D, {{7, 0xFF}, {8, 0x13}});
    const Bytes inner[] = {kivFrame(9, 0x07, {{1, 4}}), kivFrame(12, 0x05, {{9, 9}}), kivFrame(8, 0x20),
                           kivFrame(9, 0x86, {{2, 7}})};
    // The inner frames fill 20 to 28, 50 to 61, 151 to 158 and 101 to 109, so they neither overlap
    // nor reach the checksum at 254.
    const std::size_t offsets[] = {20, 50, 151, 101};
    for (int i = 0; i < 4; ++i) std::copy(inner[i].begin(), inner[i].end(), frame.begin() + long(offsets[i]));
    // Has to come after the copies, since they change bytes that the checksum covers.
    frame[254] = mutual::kiv::checksum(frame.data());
    return frame;
}

Bytes customLongFrameWithFramesInside() {
    // Bytes 5, 6 and 8 put the mark, a length byte and the protocol type where a header would have
    // them. Nothing is recomputed after the copies, because the last copy ends at 172, well before
    // the end mark.
    Bytes frame = customFrame(255, kProtocolType, 0x3D, {{5, 0x55}, {6, 0xFF}, {8, kProtocolType}});
    const std::size_t offsets[] = {21, 99, 163};
    for (std::size_t offset : offsets) std::copy(X.begin(), X.end(), frame.begin() + long(offset));
    return frame;
}

struct LongCase {
    const char* name;
    Protocol protocol;
    Bytes before;  // what comes first, in step
    Bytes frame;
};

void PrintTo(const LongCase& c, std::ostream* out) { *out << c.name; }

class LongFrameInStep : public ::testing::TestWithParam<LongCase> {};

// The inner frames must not come out by themselves: only the outer frame, after the one before it
// if there is one, and with no byte dropped for any read size from 1 to 40.
TEST_P(LongFrameInStep, SplitAcrossManyReadsComesOutWhole) {
    const LongCase& c = GetParam();
    const Bytes stream = concat({c.before, c.frame});
    std::vector<Bytes> expected;
    // An empty start adds nothing to the stream, so it must not be expected as a frame either.
    if (!c.before.empty()) expected.push_back(c.before);
    expected.push_back(c.frame);
    for (std::size_t step = 1; step <= 40; ++step) {
        if (takesTwoMoreBytes(c.protocol, stream, cutsEvery(stream.size(), step))) continue;
        int dropped = 0;
        EXPECT_EQ(feedCut(c.protocol, stream, cutsEvery(stream.size(), step), &dropped), expected)
            << "reads of " << step;
        EXPECT_EQ(dropped, 0) << "reads of " << step;
    }
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        if (takesTwoMoreBytes(c.protocol, stream, {cut})) continue;
        EXPECT_EQ(feedCut(c.protocol, stream, {cut}), expected) << "cut at " << cut;
    }
}

// Each long frame is tried both as the first bytes a new reassembler sees and directly behind a
// whole frame, where its start falls at another place in the buffer.
const LongCase kLongCases[] = {
    {"kivFirstOnTheLine", Protocol::kiv, {}, kivLongFrameWithFramesInside()},
    {"kivAfterAFrame", Protocol::kiv, A, kivLongFrameWithFramesInside()},
    {"customFirstOnTheLine", Protocol::custom, {}, customLongFrameWithFramesInside()},
    {"customAfterAFrame", Protocol::custom, X, customLongFrameWithFramesInside()},
};

INSTANTIATE_TEST_SUITE_P(Frames, LongFrameInStep, ::testing::ValuesIn(kLongCases),
                         [](const ::testing::TestParamInfo<LongCase>& info) { return std::string(info.param.name); });

// A clean line of frames with random content, cut into reads of random
// size: every frame comes out, in order, and no byte is dropped.
TEST(SerialReassembler, CleanLineOfRandomFramesLosesNothing) {
    std::mt19937 random(20240601u);
    // The engine's sequence is fixed by the standard but the distribution's is not, so a failure
    // repeats with the same library while another may draw other frames.
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (Protocol protocol : {Protocol::kiv, Protocol::custom}) {
        std::vector<Bytes> written;
        Bytes stream;
        for (int i = 0; i < 400; ++i) {
            const int length = between(8, 255);
            Bytes frame = protocol == Protocol::kiv ? kivFrame(length, 0) : customFrame(length, kProtocolType, 0);
            // The random content starts behind what frames the data: the length byte for Kiv, and
            // the mark, two length bytes and protocol type for custom. The loop also stops before
            // the last byte, which keeps the custom end mark.
            const int first = protocol == Protocol::kiv ? 1 : 4;
            for (int at = first; at < length - 1; ++at) frame[std::size_t(at)] = std::uint8_t(between(0, 255));
            // The random bytes have made the builder's checksum stale, so it is computed again
            // over the final content.
            if (protocol == Protocol::kiv) frame[std::size_t(length) - 1] = mutual::kiv::checksum(frame.data());
            written.push_back(frame);
            stream = concat({stream, frame});
        }
        std::vector<std::size_t> cuts;
        // Reads of 1 to 300 bytes may end inside a frame, or hold the end of one and the start of
        // another.
        for (std::size_t at = std::size_t(between(1, 300)); at < stream.size(); at += std::size_t(between(1, 300))) {
            cuts.push_back(at);
        }
        int dropped = 0;
        EXPECT_EQ(feedCut(protocol, stream, cuts, &dropped), written);
        // With every written frame out and nothing dropped, no byte can be left over.
        EXPECT_EQ(dropped, 0);
    }
}

// A sink that empties the reassembler from inside its call.
class ClearingSink : public mutual::FrameSink {
public:
    explicit ClearingSink(mutual::SerialReassembler& reassembler) : reassembler(reassembler) {}
    void onFrame(const std::uint8_t*, int) override {
        ++count;
        // Called while feed is still running, so feed must not go on using the bytes or counts it
        // had before the call.
        reassembler.clear();
    }
    // Only a reference, so the reassembler has to outlive the sink.
    mutual::SerialReassembler& reassembler;
    int count = 0;
};

TEST(SerialReassembler, SinkMayEmptyTheBufferDuringItsCall) {
    mutual::SerialReassembler reassembler(rulesOf(Protocol::kiv));
    ClearingSink sink(reassembler);
    // 12 + 10 + 4 bytes: two whole frames and a partial one, so there is more to deliver and to
    // hold when the first call empties the buffer.
    const Bytes chunk = concat({A, B, slice(A, 0, 4)});
    reassembler.feed(chunk.data(), int(chunk.size()), sink);
    // B arrived in the same chunk but goes with the clearing, so the count stays at 1 and the four
    // bytes behind B are not held.
    EXPECT_EQ(sink.count, 1);
    EXPECT_EQ(reassembler.held(), 0);
}

}  // namespace
