// EventSerialPort, the serial event port: the length-prefix splitter,
// delivery of pooled packets to the application's window, and its exported
// face CEventSerial on real ptys.
#include "mutual/event_serial.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/pty_pair.h"
#include "kit/wait.h"
#include "kit/wine.h"
#include "mutual/message_window.h"
#include "transport/event_serial_port.h"

namespace {

using pty::Bytes;
using pty::PtyPair;
using waiting::kWaitMs;

// Feeds length-prefixed bytes to the port and checks the packets that arrive as window messages.
// The splitter tests call onReceive directly, while the later ones send bytes through a pty. In
// both, a message carries a packet pointer in lParam, and take() copies the packet before
// returning it to the port that made it. Fixtures therefore drain their windows before destroying
// them, and a packet must go back to its own port's pool.
constexpr unsigned long kFrameMessage = 0x8123;
constexpr unsigned char kMissingCom = 251;

// A copy of the message and its packet that stays valid after the packet has gone back to the
// pool, so tests can compare results at leisure.
struct Posted {
    UINT message = 0;
    WPARAM wParam = 0;
    Bytes bytes;
    int capacity = 0;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::uint8_t retries = 0;
    std::uint8_t interval = 0;
};

// Takes count messages from window (waiting up to timeoutMs for each, 0 for
// what is queued now when count is 0), copies them and gives every packet
// back through recover.
std::vector<Posted> take(HWND window, const std::function<void(CPacket*)>& recover, std::size_t count = 0,
                         int timeoutMs = kWaitMs) {
    std::vector<Posted> posted;
    mutual::Message message;
    // With count 0 the loop ends only when the queue is empty. Otherwise it ends after count
    // messages, or sooner if one wait times out, so callers check the size of the result.
    while (count == 0 || posted.size() < count) {
        if (!mutual::getMessage(window, &message, count == 0 ? 0 : timeoutMs)) break;
        // Every message taken here must carry a packet, since the pointer is used with no check.
        auto* packet = reinterpret_cast<CPacket*>(message.lParam);
        Posted copy;
        copy.message = message.message;
        copy.wParam = message.wParam;
        // The bytes are copied before recover, because the pool may hand the same packet out again
        // afterwards.
        copy.bytes.assign(packet->data, packet->data + packet->length);
        copy.capacity = packet->capacity;
        copy.ip = packet->ip;
        copy.port = packet->port;
        copy.retries = packet->retries;
        copy.interval = packet->interval;
        recover(packet);
        posted.push_back(copy);
    }
    return posted;
}

std::vector<Bytes> bytesOf(const std::vector<Posted>& posted) {
    std::vector<Bytes> frames;
    for (const Posted& one : posted) frames.push_back(one.bytes);
    return frames;
}

// The splitter fed by hand, chunk by chunk, with no line behind it.
class SplitterProbe : public mutual::EventSerialPort {
public:
    using EventSerialPort::onReceive;

    // Sets the window and message as every open does; the device is missing.
    void target(HWND window, unsigned long message) {
        // The open is meant to fail, so its result is ignored. The tests rely on the window and
        // message being stored even then.
        mutual::setSerialDevicePath(kMissingCom, "/nonexistent/mutual-splitter");
        openPort(kMissingCom, 9600, window, message);
    }
    // Runs the splitter on the calling thread. posted() does not wait, so it relies on the
    // messages being queued by the time this returns.
    void feed(const Bytes& chunk) {
        onReceive(const_cast<unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    }
};

class SplitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(window, nullptr);
        port.target(window, kFrameMessage);
    }
    // Packets the test left unread are returned first, so anything still outstanding is a packet
    // the port itself lost.
    void TearDown() override {
        take(window, recover);
        EXPECT_EQ(port.pool.outstanding(), 0u) << "every packet goes home";
        mutual::destroyMessageWindow(window);
    }
    std::vector<Posted> posted() { return take(window, recover); }

    HWND window = mutual::createMessageWindow();
    SplitterProbe port;
    // Returns packets to this fixture's port, whose pool they came from.
    std::function<void(CPacket*)> recover = [this](CPacket* packet) { port.recoverPacket(packet); };
};

// --- cutting the stream

struct SplitCase {
    const char* name;
    // Each chunk is one call of onReceive, so the places where the stream is cut are exactly those
    // written in the case.
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;
};

class SplitterCases : public SplitterTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitterCases, PostsEveryCompleteFrameInOrder) {
    for (const Bytes& chunk : GetParam().chunks) port.feed(chunk);
    std::vector<Posted> got = posted();
    EXPECT_EQ(bytesOf(got), GetParam().frames);
    for (const Posted& one : got) {
        EXPECT_EQ(one.message, kFrameMessage);
        EXPECT_EQ(one.wParam, 0u);
    }
}

// The length byte counts itself, so 255 is the largest frame one byte can announce: the prefix and
// 254 bytes of data.
Bytes longestFrame() {
    Bytes frame = pty::sequence(255, 0x20);
    frame[0] = 255;
    return frame;
}

// Copies the half-open range from..to, so slices 0..100 and 100..255 meet without sharing a byte.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// In TheRestOfAFrameThenACutOne, {5, 1, 2} leaves two bytes missing. The next chunk supplies 3 and
// 4, which completes the first frame, and its 3, 8 start another that waits for the 9. A zero is
// skipped only where a length is expected: in {0, 0, 2, 7, 0, 1} the frames are {2, 7} and {1},
// while in {3, 0, 0} both zeros are data.
INSTANTIATE_TEST_SUITE_P(
    Streams, SplitterCases,
    ::testing::Values(
        SplitCase{"TwoFramesInOneChunk", {{0x03, 0x10, 0x11, 0x02, 0x12}}, {{0x03, 0x10, 0x11}, {0x02, 0x12}}},
        SplitCase{"ACutFrameWaitsForItsRest", {{0x03, 0x10, 0x11, 0x05, 0x12}}, {{0x03, 0x10, 0x11}}},
        SplitCase{"TheNextChunkCompletesACutFrame",
                  {{0x03, 0x10, 0x11, 0x05, 0x12}, {0x13, 0x14, 0x15}},
                  {{0x03, 0x10, 0x11}, {0x05, 0x12, 0x13, 0x14, 0x15}}},
        SplitCase{"AFrameOverThreeChunks", {{6, 1}, {2, 3}, {4, 5, 2, 9}}, {{6, 1, 2, 3, 4, 5}, {2, 9}}},
        SplitCase{"ALengthByteAloneThenItsRest", {{4}, {1, 2, 3}}, {{4, 1, 2, 3}}},
        SplitCase{"TheRestOfAFrameThenACutOne", {{5, 1, 2}, {3, 4, 3, 8}, {9}}, {{5, 1, 2, 3, 4}, {3, 8, 9}}},
        SplitCase{"ZeroLengthBytesAreSkipped", {{0, 0, 2, 7, 0, 1}, {0}}, {{2, 7}, {1}}},
        SplitCase{"AZeroInsideAFrameIsData", {{3, 0}, {0, 2, 0}}, {{3, 0, 0}, {2, 0}}},
        SplitCase{"LengthOneIsTheByteAlone", {{1, 1, 1}}, {{1}, {1}, {1}}},
        SplitCase{"TheLongestFrameInTwoChunks",
                  {slice(longestFrame(), 0, 100), joined(slice(longestFrame(), 100, 255), {2, 0x42})},
                  {longestFrame(), {2, 0x42}}},
        SplitCase{"TheLongestFrameByteByByte",
                  [] {
                      // Makes 255 chunks of one byte, so the splitter has to keep its partial
                      // frame across 254 calls before it can post.
                      std::vector<Bytes> bytes;
                      for (std::uint8_t byte : longestFrame()) bytes.push_back({byte});
                      return bytes;
                  }(),
                  {longestFrame()}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitterTest, AFullChunkOfSmallFramesGivesThemAll) {
    Bytes chunk;
    std::vector<Bytes> frames;
    // Adds frames while eight more bytes still fit, so the chunk comes as close to kChunkSize as
    // whole frames allow and never exceeds it.
    while (chunk.size() + 8 <= mutual::SerialPort::kChunkSize) {
        // The frame's number seeds its contents, so a lost or swapped neighbour shows up in the
        // comparison.
        Bytes frame = pty::sequence(8, static_cast<std::uint8_t>(frames.size()));
        frame[0] = 8;
        frames.push_back(frame);
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    port.feed(chunk);
    EXPECT_EQ(bytesOf(posted()), frames);
}

struct CapacityCase {
    int length;
    int capacity;
};

class SplitterCapacities : public SplitterTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(SplitterCapacities, AFrameComesInThePacketOfItsSizeClass) {
    Bytes frame = pty::sequence(static_cast<std::size_t>(GetParam().length), 0x61);
    // The prefix must equal the real size: a larger one would leave the frame waiting, a smaller
    // one would cut it in two.
    frame[0] = static_cast<std::uint8_t>(GetParam().length);
    port.feed(frame);
    std::vector<Posted> got = posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_EQ(got[0].capacity, GetParam().capacity);
    EXPECT_EQ(got[0].ip, 0u);
    EXPECT_EQ(got[0].port, 0u);
    EXPECT_EQ(got[0].retries, 0u);
    EXPECT_EQ(got[0].interval, 0u);
}

// The lengths sit on both sides of each class boundary. The capacity is always greater than the
// length: 15 goes into 16, but 16 already moves up to 48, and likewise 47 into 48 and 48 into 128.
INSTANTIATE_TEST_SUITE_P(Lengths, SplitterCapacities,
                         ::testing::Values(CapacityCase{1, 16}, CapacityCase{15, 16}, CapacityCase{16, 48},
                                           CapacityCase{47, 48}, CapacityCase{48, 128}, CapacityCase{127, 128},
                                           CapacityCase{128, 256}, CapacityCase{200, 256}, CapacityCase{255, 256}));

// --- failed posts

enum class DeadEnd { noWindow, destroyedWindow, fullQueue };

class SplitterFailedPost : public ::testing::TestWithParam<DeadEnd> {};

// When a message cannot be posted, no application will ever return its packet, so the port has to
// put it back itself.
TEST_P(SplitterFailedPost, GivesThePacketBackToThePool) {
    HWND window = nullptr;
    if (GetParam() != DeadEnd::noWindow) window = mutual::createMessageWindow();
    if (GetParam() == DeadEnd::destroyedWindow) mutual::destroyMessageWindow(window);
    if (GetParam() == DeadEnd::fullQueue) {
        MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
        // The fillers use another message number and carry no packet. The bound of 20000 stops the
        // loop if the queue never refuses a post.
        int posts = 0;
        while (posts < 20000 && mutual::postMessage(window, kFrameMessage + 100, 0, 0)) ++posts;
        ASSERT_LT(posts, 20000) << "the window's queue never filled";
    }
    SplitterProbe port;
    port.target(window, kFrameMessage);
    // Holds the complete frames {3, 1, 2} and {2, 9}, then a 4 that waits. The next chunk
    // completes {4, 5, 6, 7}, so a failed post is also tried for a frame joined from two chunks.
    port.feed({3, 1, 2, 2, 9, 4});
    port.feed({5, 6, 7});
    // Shows that packets were really taken, as otherwise zero outstanding would prove nothing. One
    // is enough, because a returned packet can serve the next frame.
    EXPECT_GE(port.pool.made(), 1u);
    EXPECT_EQ(port.pool.outstanding(), 0u);
    // This window is still alive, unlike in the other two cases. Its queue holds only fillers, so
    // there is nothing to recover first.
    if (GetParam() == DeadEnd::fullQueue) mutual::destroyMessageWindow(window);
}

INSTANTIATE_TEST_SUITE_P(Windows, SplitterFailedPost,
                         ::testing::Values(DeadEnd::noWindow, DeadEnd::destroyedWindow, DeadEnd::fullQueue),
                         [](const auto& info) {
                             switch (info.param) {
                                 case DeadEnd::noWindow:
                                     return std::string("NoWindow");
                                 case DeadEnd::destroyedWindow:
                                     return std::string("DestroyedWindow");
                                 default:
                                     return std::string("FullQueue");
                             }
                         });

// --- the façade without a line

TEST(EventSerialOpen, AMissingPortFailsAndKeepsTheNumber) {
    ASSERT_TRUE(mutual::setSerialDevicePath(kMissingCom, "/nonexistent/mutual-event"));
    CEventSerial serial;
    // The failed open still records the number, which getSerialId reports although isOpen is
    // false.
    EXPECT_FALSE(serial.open(kMissingCom, 9600, nullptr, kFrameMessage));
    EXPECT_FALSE(serial.isOpen());
    EXPECT_EQ(serial.getSerialId(), kMissingCom);
    // Closing a port that is not open counts as success.
    EXPECT_TRUE(serial.close());
    unsigned char bytes[] = {2, 1};
    serial.send(bytes, 2);  // closed: nothing, no failure
    mutual::setSerialDevicePath(kMissingCom, nullptr);
}

// --- over a real line

class EventSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok());
        ASSERT_NE(window, nullptr);
    }
    // The port closes first so that no new frame can be posted during the drain. The packets then
    // go back while serial still exists, and the window is destroyed last.
    void TearDown() override {
        serial.close();
        take(window, recover);
        mutual::destroyMessageWindow(window);
    }

    PtyPair line;
    HWND window = mutual::createMessageWindow();
    CEventSerial serial;
    std::function<void(CPacket*)> recover = [this](CPacket* packet) { serial.recoverPacket(packet); };
};

TEST_F(EventSerialTest, FramesFromTheLineReachTheWindow) {
    ASSERT_TRUE(serial.open(line.comNumber(), 9600, window, kFrameMessage));
    EXPECT_TRUE(serial.isOpen());
    EXPECT_EQ(serial.getSerialId(), line.comNumber());
    ASSERT_TRUE(line.write({0x03, 0x10, 0x11, 0x02, 0x12}));
    // Bytes from a real line arrive later, so this waits for a known number of messages instead of
    // taking what is queued.
    std::vector<Posted> got = take(window, recover, 2);
    EXPECT_EQ(bytesOf(got), (std::vector<Bytes>{{0x03, 0x10, 0x11}, {0x02, 0x12}}));
    for (const Posted& one : got) {
        EXPECT_EQ(one.message, kFrameMessage);
        EXPECT_EQ(one.wParam, 0u);
    }
}

TEST_F(EventSerialTest, AStreamOfManyFramesArrivesWholeAndInOrder) {
    ASSERT_TRUE(serial.open(line.comNumber(), 115200, window, kFrameMessage));
    Bytes stream;
    std::vector<Bytes> frames;
    for (int i = 0; i < 600; ++i) {
        // Gives lengths from 1 to 255: i = 0 gives 1, i = 1 gives 38 and i = 7 gives 1 + 259 % 255
        // = 5. As 37 and 255 share no factor, any 255 consecutive values of i cover every length
        // once.
        int length = 1 + (i * 37) % 255;
        Bytes frame = pty::sequence(static_cast<std::size_t>(length), static_cast<std::uint8_t>(i));
        frame[0] = static_cast<std::uint8_t>(length);
        frames.push_back(frame);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The stream must be far longer than one read chunk, so that it takes many reads and frames
    // are cut at many different places.
    ASSERT_GT(stream.size(), 50u * mutual::SerialPort::kChunkSize);
    ASSERT_TRUE(line.write(stream, 30000));
    EXPECT_EQ(bytesOf(take(window, recover, frames.size(), 30000)), frames);
}

// Two windows: frames sent after a change of target must reach the second
// one only.
class EventSerialRetarget : public EventSerialTest {
protected:
    // The base class closes the port first, so nothing can reach the second window while it is
    // drained. serial outlives this call, so recover still works.
    void TearDown() override {
        EventSerialTest::TearDown();
        take(other, recover);
        mutual::destroyMessageWindow(other);
    }
    // Waits for the frame in the new window before looking at the old one, which gives a
    // misdirected copy time to show up. The old window must already be empty, or an earlier
    // message would count as a stray.
    void expectOnlyInOther(const Bytes& frame, UINT message) {
        ASSERT_TRUE(line.write(frame));
        std::vector<Posted> got = take(other, recover, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, frame);
        EXPECT_EQ(got[0].message, message);
        mutual::Message stray;
        EXPECT_FALSE(mutual::getMessage(window, &stray, 100)) << "a frame went to the old window";
    }

    HWND other = mutual::createMessageWindow();
};

TEST_F(EventSerialRetarget, AfterCloseAnOpenWithAnotherWindowSendsFramesOnlyThere) {
    ASSERT_TRUE(serial.open(line.comNumber(), 9600, window, kFrameMessage));
    ASSERT_TRUE(line.write({2, 0x41}));
    // Shows that the first window did receive frames, and empties it for the stray check later on.
    ASSERT_EQ(take(window, recover, 1).size(), 1u);
    ASSERT_TRUE(serial.close());
    EXPECT_FALSE(serial.isOpen());

    ASSERT_TRUE(serial.open(line.comNumber(), 9600, other, kFrameMessage + 1));
    expectOnlyInOther({2, 0x42}, kFrameMessage + 1);
}

TEST_F(EventSerialRetarget, AnOpenWhileOpenKeepsThePortAndRetargetsLaterFrames) {
    PtyPair second;
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(serial.open(line.comNumber(), 9600, window, kFrameMessage));
    // Opening an open port succeeds without switching lines: the new number and baud rate come
    // with the call, but only the window and message take effect for later frames.
    ASSERT_TRUE(serial.open(second.comNumber(), 19200, other, kFrameMessage + 2));
    EXPECT_EQ(serial.getSerialId(), line.comNumber());
    // The frame is written to the first line, so its arrival shows that this line is still being
    // read, and the message number shows that the new target is in use.
    expectOnlyInOther({2, 0x43}, kFrameMessage + 2);
}

TEST_F(EventSerialTest, BytesHeldFromAnEarlierOpeningAreForgotten) {
    SplitterProbe port;
    port.target(window, kFrameMessage);
    port.feed({5, 1, 2});  // a cut frame waits for its rest
    ASSERT_TRUE(port.openPort(line.comNumber(), 9600, window, kFrameMessage));
    // If the held bytes had survived the open, {5, 1, 2} would join with 3 and 7 into one frame of
    // five, and 8 would begin another.
    ASSERT_TRUE(line.write({3, 7, 8}));
    // These packets belong to the local port, so the fixture's recover, which returns them to
    // serial, must not be used for them.
    std::function<void(CPacket*)> give = [&](CPacket* packet) { port.recoverPacket(packet); };
    EXPECT_EQ(bytesOf(take(window, give, 1)), (std::vector<Bytes>{{3, 7, 8}}));
    // Closing before the drain keeps late frames from raising the outstanding count after it.
    port.close();
    take(window, give);
    EXPECT_EQ(port.pool.outstanding(), 0u);
}

TEST_F(EventSerialTest, SendWritesTheBytesAsTheyAre) {
    unsigned char bytes[] = {0x03, 0x11, 0x13};
    serial.send(bytes, 3);  // closed: nothing
    ASSERT_TRUE(serial.open(line.comNumber(), 9600, window, kFrameMessage));
    serial.send(bytes, 0);
    serial.send(bytes, 3);
    EXPECT_EQ(line.readExactly(3), (Bytes{0x03, 0x11, 0x13}));
    // Nothing may follow the three bytes, which shows that neither the send before the open nor
    // the one of length 0 reached the line.
    EXPECT_TRUE(line.readUntilQuiet(50).empty());
}

TEST_F(EventSerialTest, DestructionFreesPacketsTheApplicationStillHolds) {
    // Allocated on the heap so that the test decides when the port is destroyed, while its packets
    // are still out.
    auto* held = new CEventSerial;
    ASSERT_TRUE(held->open(line.comNumber(), 9600, window, kFrameMessage));
    ASSERT_TRUE(line.write({2, 1, 2, 2}));
    mutual::Message message;
    ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs));
    // Overwrites the first message. Neither packet is recovered, so both are still outstanding
    // when the port is deleted.
    ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs));
    delete held;  // the packets go with it; the leak checker holds us to that
    // The queue must be empty here, because TearDown would give any leftover packet to the
    // fixture's own port, which did not make it.
    EXPECT_FALSE(mutual::getMessage(window, &message, 0));
}

}  // namespace
