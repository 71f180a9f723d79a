// Serial reassembly of Kiv or custom frames, in two modes.
//
// Chunks: any sequence of chunks. Every frame that comes out is either the
// chunk itself (a whole frame that passes the full check) or a held frame of
// its own length that passes it, and the buffer never holds more than it can.
//
// Stream: the input describes a line: frames of the protocol with noise
// between them (bytes of the input, runs of one byte such as 0xFF, cuts into
// reads anywhere), then 256 zeros. Before it is fed, the stream is mended so
// that no frame that passes the full check begins anywhere but at a frame
// written whole (noise bytes, or bytes inside a written frame, changed until
// none does). Then the frames that come out must be exactly the written
// frames, byte for byte and in order; the only ones missing are those a read
// of a whole frame by itself dropped while held (and the frame whose first
// two bytes a Kiv read took as its two extra bytes), and nothing is held at
// the end.
//
// Input: a selector byte (bit 0 custom, bit 1 stream), the protocol type,
// then chunks, or for a stream the largest read (byte * 4 + 1) and steps.
#include <algorithm>
#include <cstring>

#include "fuzz_input.h"
#include "protocol/frame_protocol.h"
#include "protocol/serial_reassembler.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class CheckingSink : public mutual::FrameSink {
public:
    explicit CheckingSink(const mutual::FrameRules& rules) : rules(rules) {}

    void onFrame(const std::uint8_t* frame, int length) override {
        FUZZ_CHECK(length > 0);
        if (frame == chunk) {
            FUZZ_CHECK(length == chunkLength && rules.isCheckedFrame(frame, length));
        } else {
            FUZZ_CHECK(length >= rules.minFrame());
            FUZZ_CHECK(frame[rules.lengthOffset()] == length);
            FUZZ_CHECK(rules.isCompleteFrameValid(frame, length));
        }
        frames.push_back({Bytes(frame, frame + length), frame == chunk});
    }

    struct Out {
        Bytes bytes;
        bool wholeChunk;
    };
    const std::uint8_t* chunk = nullptr;
    int chunkLength = 0;
    std::vector<Out> frames;

private:
    const mutual::FrameRules rules;
};

void feedChunks(FuzzInput& input, const mutual::FrameRules& rules) {
    mutual::SerialReassembler reassembler(rules);
    CheckingSink sink(rules);
    std::vector<std::uint8_t> chunk;
    while (input.chunk(chunk)) {
        sink.chunk = chunk.data();
        sink.chunkLength = static_cast<int>(chunk.size());
        reassembler.feed(chunk.data(), static_cast<int>(chunk.size()), sink);
        FUZZ_CHECK(reassembler.held() >= 0 && reassembler.held() < mutual::SerialReassembler::kBufferSize);
        sink.frames.clear();
    }
}

// A line as written: its bytes, where each written frame begins (and its
// length), and where the reads end.
struct Line {
    Bytes bytes;
    std::vector<int> owner;  // the written frame a byte belongs to, or -1 for noise
    std::vector<std::size_t> starts;
    std::vector<std::size_t> cuts;

    void add(const Bytes& part, int frame) {
        bytes.insert(bytes.end(), part.begin(), part.end());
        owner.insert(owner.end(), part.size(), frame);
    }
    std::size_t lengthOf(std::size_t frame) const {
        const std::size_t end = frame + 1 < starts.size() ? starts[frame + 1] : bytes.size();
        std::size_t length = 0;
        while (starts[frame] + length < end && owner[starts[frame] + length] == static_cast<int>(frame)) ++length;
        return length;
    }
};

constexpr std::size_t kMaxLine = 3000;
constexpr std::size_t kFlush = 256;

// Content bytes: zeros, a simple sequence from a seed, or bytes below 8.
std::uint8_t contentByte(int style, std::uint8_t seed, int at) {
    const unsigned mixed = (seed + 1u) * 2654435761u * static_cast<unsigned>(at + 1);
    switch (style) {
        case 0:
            return 0;
        case 1:
            return static_cast<std::uint8_t>(mixed >> 24);
        default:
            return static_cast<std::uint8_t>((mixed >> 24) & 7);
    }
}

Bytes writtenFrame(const mutual::FrameRules& rules, int length, int style, std::uint8_t seed) {
    Bytes frame(static_cast<std::size_t>(length));
    for (int at = 0; at < length; ++at) frame[static_cast<std::size_t>(at)] = contentByte(style, seed, at);
    if (rules.isKiv()) {
        frame[0] = static_cast<std::uint8_t>(length);
        frame[static_cast<std::size_t>(length) - 1] = rules.checksum(frame.data());
    } else {
        frame[0] = 0x55;
        frame[1] = static_cast<std::uint8_t>(length);
        frame[3] = rules.protocolType();
        frame[static_cast<std::size_t>(length) - 1] = 0x55;
    }
    return frame;
}

Line readLine(FuzzInput& input, const mutual::FrameRules& rules) {
    Line line;
    while (!input.empty() && line.bytes.size() < kMaxLine) {
        const std::uint8_t step = input.byte();
        switch (step & 3) {
            case 0: {  // noise from the input
                const std::size_t length = 1u + input.byte() % 64u;
                Bytes noise;
                for (std::size_t i = 0; i < length && !input.empty(); ++i) noise.push_back(input.byte());
                line.add(noise, -1);
                break;
            }
            case 1: {  // a run of one byte
                const std::uint8_t value = input.byte();
                line.add(Bytes(1u + input.byte(), value), -1);
                break;
            }
            case 2: {  // a frame
                const int length = std::max<int>(rules.minFrame(), input.byte());
                line.starts.push_back(line.bytes.size());
                line.add(writtenFrame(rules, length, (step >> 2) % 3, input.byte()),
                         static_cast<int>(line.starts.size()) - 1);
                break;
            }
            default: {  // a read ends this many bytes back
                const std::size_t back = input.byte();
                if (back < line.bytes.size()) line.cuts.push_back(line.bytes.size() - back);
                break;
            }
        }
    }
    line.add(Bytes(kFlush, 0), -1);
    std::sort(line.cuts.begin(), line.cuts.end());
    line.cuts.erase(std::unique(line.cuts.begin(), line.cuts.end()), line.cuts.end());
    return line;
}

// A frame passing the full check begins at at, counting the Kiv frames of 6
// and 7 bytes that a read with two more bytes would take whole.
bool checkedFrameAt(const mutual::FrameRules& rules, const Bytes& bytes, std::size_t at) {
    const std::size_t lengthAt = at + static_cast<std::size_t>(rules.lengthOffset());
    if (lengthAt >= bytes.size()) return false;
    const int length = bytes[lengthAt];
    const int least = rules.isKiv() ? rules.minFrame() - 2 : rules.minFrame();
    if (length < least || at + static_cast<std::size_t>(length) > bytes.size()) return false;
    if (length >= rules.minFrame() && !rules.couldBeginFrame(&bytes[at], length)) return false;
    return rules.isCompleteFrameValid(&bytes[at], length);
}

void refreshChecksum(const mutual::FrameRules& rules, Line& line, int frame) {
    if (!rules.isKiv()) return;
    std::uint8_t* start = &line.bytes[line.starts[static_cast<std::size_t>(frame)]];
    start[start[0] - 1] = rules.checksum(start);
}

// Changes a byte so that the frame beginning at at no longer passes; false
// when no byte may change (the input is then left alone).
bool breakFrameAt(const mutual::FrameRules& rules, Line& line, std::size_t at) {
    Bytes& bytes = line.bytes;
    if (line.owner[at] < 0) {
        bytes[at] = 0;
        return true;
    }
    if (!rules.isKiv()) {
        const std::size_t length = bytes[at + 1];
        const std::size_t deciding[] = {at + 1, at + 3, at + length - 1};
        for (std::size_t byte : deciding) {
            if (line.owner[byte] < 0) {
                bytes[byte] = byte == at + 3 ? static_cast<std::uint8_t>(rules.protocolType() ^ 1) : 0;
                return true;
            }
        }
    }
    const int frame = line.owner[at];
    const std::size_t offset = at - line.starts[static_cast<std::size_t>(frame)];
    const std::size_t length = line.lengthOf(static_cast<std::size_t>(frame));
    if (rules.isKiv()) {
        // A content byte below 6 begins nothing; the checksum byte changes
        // with the content.
        const std::size_t changed = offset + 1 < length ? at : line.starts[static_cast<std::size_t>(frame)] + 1;
        bytes[changed] = static_cast<std::uint8_t>((bytes[changed] + 1) & 3);
        refreshChecksum(rules, line, frame);
        return true;
    }
    if (offset == 2 || (offset >= 4 && offset + 1 < length)) {
        bytes[at] = 0;
        return true;
    }
    return false;  // the length byte or the end mark of a written frame
}

bool mend(const mutual::FrameRules& rules, Line& line) {
    for (int pass = 0; pass < 16; ++pass) {
        bool changed = false;
        std::size_t nextStart = 0;
        for (std::size_t at = 0; at < line.bytes.size(); ++at) {
            if (nextStart < line.starts.size() && line.starts[nextStart] == at) {
                ++nextStart;
                continue;
            }
            if (checkedFrameAt(rules, line.bytes, at)) {
                if (!breakFrameAt(rules, line, at)) return false;
                changed = true;
            }
        }
        if (!changed) return true;
    }
    return false;
}

// The bytes from at to end begin a frame that needs more bytes than that.
bool waitsInStep(const mutual::FrameRules& rules, const Bytes& bytes, std::size_t at, std::size_t end) {
    const int available = static_cast<int>(end - at);
    if (available <= 0 || !rules.couldBeginFrame(&bytes[at], available)) return false;
    return available <= rules.lengthOffset() || bytes[at + static_cast<std::size_t>(rules.lengthOffset())] > available;
}

void feedStream(FuzzInput& input, const mutual::FrameRules& rules) {
    const std::size_t largestRead = input.byte() * 4u + 1u;
    Line line = readLine(input, rules);
    if (!mend(rules, line)) return;
    std::vector<Bytes> written;
    for (std::size_t i = 0; i < line.starts.size(); ++i) {
        const std::size_t start = line.starts[i];
        written.emplace_back(line.bytes.begin() + static_cast<long>(start),
                             line.bytes.begin() + static_cast<long>(start + line.lengthOf(i)));
    }

    mutual::SerialReassembler reassembler(rules);
    CheckingSink sink(rules);
    std::size_t next = 0;    // the first written frame neither out nor lost
    std::size_t inStep = 0;  // where the last frame that came out ended
    std::size_t from = 0;
    std::size_t cut = 0;
    while (from < line.bytes.size()) {
        while (cut < line.cuts.size() && line.cuts[cut] <= from) ++cut;
        std::size_t to = std::min(line.bytes.size(), from + largestRead);
        if (cut < line.cuts.size()) to = std::min(to, line.cuts[cut]);
        const Bytes chunk(line.bytes.begin() + static_cast<long>(from), line.bytes.begin() + static_cast<long>(to));
        sink.chunk = chunk.data();
        sink.chunkLength = static_cast<int>(chunk.size());
        reassembler.feed(chunk.data(), static_cast<int>(chunk.size()), sink);
        for (const CheckingSink::Out& out : sink.frames) {
            if (out.wholeChunk) {
                // The read is a written frame, perhaps with two more bytes;
                // what was held before it is lost, and so is a frame whose
                // first bytes it took.
                const auto at = std::find(line.starts.begin(), line.starts.end(), from);
                FUZZ_CHECK(at != line.starts.end());
                const std::size_t frame = static_cast<std::size_t>(at - line.starts.begin());
                FUZZ_CHECK(frame >= next);
                FUZZ_CHECK(std::equal(written[frame].begin(), written[frame].end(), out.bytes.begin()));
                FUZZ_CHECK(out.bytes.size() == written[frame].size() ||
                           (rules.isKiv() && out.bytes.size() == written[frame].size() + 2));
                next = frame + 1;
                while (next < line.starts.size() && line.starts[next] < to) ++next;
                inStep = to;
            } else {
                FUZZ_CHECK(next < written.size());
                FUZZ_CHECK(out.bytes == written[next]);
                inStep = line.starts[next] + written[next].size();
                ++next;
            }
        }
        sink.frames.clear();
        // A written frame that has arrived whole is out by now, unless the
        // bytes where the last frame ended begin one still incomplete.
        if (next < written.size() && line.starts[next] + written[next].size() <= to) {
            FUZZ_CHECK(waitsInStep(rules, line.bytes, inStep, to));
        }
        from = to;
    }
    FUZZ_CHECK(next == written.size());
    FUZZ_CHECK(reassembler.held() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput input(bytes, size);
    const std::uint8_t selector = input.byte();
    const std::uint8_t protocolType = input.byte();
    const mutual::FrameRules rules =
        (selector & 1) != 0 ? mutual::FrameRules::custom(protocolType) : mutual::FrameRules::kiv();
    if ((selector & 2) != 0) {
        feedStream(input, rules);
    } else {
        feedChunks(input, rules);
    }
    return 0;
}
