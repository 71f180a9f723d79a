// A third frame protocol, unlike Kiv and custom in every rule its table
// holds, run through the reassembler and through an engine on a real pty: a
// rule that the reassembler or the engine keeps outside the table (a minimum
// of 8, a length in byte 0 or 1, a command type in byte 4 or 6, the bit-7
// answer, the log line) shows up here.
//
// Tag frames: [0] 0xA5, [1] command type, [2] length N (5..255), [N-1] the
// XOR of bytes 0..N-2. Even command types are requests, acknowledged with a
// 5-byte frame of type + 1; odd ones are responses, and type + 1 answers the
// request of type.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/mutual_engine.h"
#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "protocol/frame_protocol.h"
#include "protocol/serial_reassembler.h"

namespace mutual {
namespace {

using frames::Bytes;
using frames::concat;
using frames::slice;

constexpr std::uint8_t kMark = 0xA5;
constexpr int kLengthOffset = 2;
constexpr int kCmdTypeOffset = 1;
constexpr int kMinFrame = 5;
constexpr int kAckLength = 5;
constexpr std::size_t kLineCapacity = 64;

std::uint8_t xorOf(const std::uint8_t* frame) {
    std::uint8_t sum = 0;
    for (int i = 0; i < frame[kLengthOffset] - 1; ++i) sum ^= frame[i];
    return sum;
}

bool tagValid(const std::uint8_t* data, int length, std::uint8_t) {
    return length >= kMinFrame && data[0] == kMark && data[kLengthOffset] == length;
}
bool tagComplete(const std::uint8_t* frame, int length, std::uint8_t) {
    return frame[0] == kMark && xorOf(frame) == frame[length - 1];
}
bool tagCouldBegin(const std::uint8_t* bytes, int available, std::uint8_t) {
    return available > 0 && bytes[0] == kMark && (available <= kLengthOffset || bytes[kLengthOffset] >= kMinFrame);
}
bool tagResponse(std::uint8_t cmdType) { return (cmdType & 1) != 0; }
bool tagAnswers(std::uint8_t requestCmdType, std::uint8_t cmdType) { return cmdType == requestCmdType + 1; }
bool tagAcknowledges(std::uint8_t cmdType) { return (cmdType & 1) == 0; }
void tagAck(const std::uint8_t* request, std::uint8_t* ack) {
    const std::uint8_t answer = static_cast<std::uint8_t>(request[kCmdTypeOffset] + 1);
    ack[0] = kMark;
    ack[kCmdTypeOffset] = answer;
    ack[kLengthOffset] = kAckLength;
    ack[3] = request[3];
    ack[kAckLength - 1] = xorOf(ack);
}
void tagLogLine(char* line, bool incoming, std::uint32_t, std::uint16_t port, const std::uint8_t* data, int length,
                std::uint8_t) {
    std::snprintf(line, kLineCapacity, "tag %s %u: cmd %02X, length %d", incoming ? "from" : "to", port,
                  data[kCmdTypeOffset], length);
}

const FrameProtocol kTagFrames = {
    "tag",       kLengthOffset, kCmdTypeOffset, kMinFrame,   kLineCapacity, tagValid,  tagComplete, tagCouldBegin,
    xorOf,       tagResponse,   tagAnswers,     tagAcknowledges, kAckLength, tagAck,   tagLogLine,
};

FrameRules tagRules() { return FrameRules(kTagFrames, 0); }

// A tag frame of the command type carrying body, its length and check filled in.
Bytes tagFrame(std::uint8_t cmdType, const Bytes& body = {}) {
    Bytes frame = concat({{kMark, cmdType, static_cast<std::uint8_t>(body.size() + 4)}, body, {0}});
    frame.back() = xorOf(frame.data());
    return frame;
}

Bytes ackOf(const Bytes& request) {
    Bytes ack(kAckLength);
    tagAck(request.data(), ack.data());
    return ack;
}

TEST(TagReassembly, CutsFramesByTheTablesLengthOffsetAndMinimum) {
    const Bytes shortest = tagFrame(0x04, {0x11});  // 5 bytes: shorter than any Kiv or custom frame
    const Bytes longer = tagFrame(0x06, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes corrupted = [&] {
        Bytes bytes = tagFrame(0x08, {9, 9});
        bytes.back() ^= 0xFF;
        return bytes;
    }();
    SerialReassembler reassembler(tagRules());
    frames::RecordingSink sink;
    // A whole frame as a chunk, two back to back, one cut in three, noise and
    // a frame that fails its check before a good one.
    const std::vector<Bytes> chunks = {
        shortest,
        concat({shortest, longer}),
        slice(longer, 0, 2),
        slice(longer, 2, 7),
        slice(longer, 7, longer.size()),
        concat({{0x00, 0x13}, corrupted, shortest}),
    };
    for (const Bytes& chunk : chunks) reassembler.feed(chunk.data(), static_cast<int>(chunk.size()), sink);
    EXPECT_EQ(sink.frames, (std::vector<Bytes>{shortest, shortest, longer, longer, shortest}));
    EXPECT_EQ(reassembler.held(), 0);
}

constexpr UINT kHostMessage = WM_USER + 91;

TEST(TagEngine, AcknowledgesMatchesAndLogsByTheTable) {
    test::TempDir dir;
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    test::Station<MutualEngine> host("tagLog", kHostMessage, tagRules());
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), 9600));

    // A request from the device, 5 bytes: delivered, then acknowledged.
    const Bytes event = tagFrame(0x04, {0x31});
    ASSERT_TRUE(line.write(event));
    ASSERT_TRUE(host.window.waitForCount(1));
    EXPECT_EQ(line.readExactly(kAckLength), ackOf(event));

    // A request of the host, answered by type + 1 (not by bit 7).
    const Bytes request = tagFrame(0x02, {0x41, 0x42});
    std::uint32_t requestId = 0;
    ASSERT_EQ(host.engine.sendRequest(0, line.comNumber(), request.data(), static_cast<unsigned short>(request.size()),
                                      3, 5, &requestId),
              MUTUAL_SEND_TAKEN);
    EXPECT_EQ(line.readExactly(request.size()), request);
    const Bytes response = tagFrame(0x03, {0x51});
    ASSERT_TRUE(line.write(response));
    ASSERT_TRUE(host.window.waitForCount(2));
    EXPECT_TRUE(waiting::waitFor([&] { return host.engine.pendingRequests() == 0; }));

    host.stop();
    const MutualCounters counters = host.engine.getCounters();
    EXPECT_EQ(counters.requestsAnswered, 1u);
    EXPECT_EQ(counters.acksSent, 1u);
    EXPECT_EQ(counters.serialFramesReceived, 2u);
    ASSERT_EQ(host.window.deliveries().size(), 2u);
    EXPECT_EQ(host.window.deliveries()[0].bytes, event);
    EXPECT_EQ(host.window.deliveries()[1].bytes, response);
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);

    // Every frame's line is the table's own, in the order on the line.
    std::vector<std::string> frameLines;
    for (const std::string& text : host.logLines()) {
        const std::size_t at = text.find("tag ");
        if (at != std::string::npos) frameLines.push_back(text.substr(at));
    }
    const std::string com = std::to_string(line.comNumber());
    EXPECT_EQ(frameLines, (std::vector<std::string>{
                              "tag from " + com + ": cmd 04, length 5",
                              "tag to " + com + ": cmd 05, length 5",
                              "tag to " + com + ": cmd 02, length 6",
                              "tag from " + com + ": cmd 03, length 5",
                          }));
}

}  // namespace
}  // namespace mutual
