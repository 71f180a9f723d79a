// The serial output queue: its ring on its own, at every place a frame can
// wrap, and behind SerialPort on a real pty whose far end takes a few
// bytes at a time, so that the line takes part of a write at once, the rest
// waits in the queue, and the queue's ring wraps many times.
#include "transport/serial_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/pty_pair.h"
#include "kit/wait.h"
#include "transport/serial_port.h"

namespace {

using pty::Bytes;
using Clock = mutual::SerialOutput::Clock;
// A far end that reads a few bytes at a time is slow on a loaded machine.
constexpr int kFarEndWaitMs = 120000;

// A frame whose bytes tell where they belong: frame number and position.
Bytes frameOf(std::size_t number, std::size_t length) {
    Bytes frame(length);
    for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(number * 31 + i);
    return frame;
}

// Every length around the ring's size, pushed after a filler has moved the
// ring's head to every offset (the filler stays queued, so the frame
// starts at the tail and wraps); the frame comes back whole, alone and in a
// run behind the filler.
TEST(SerialOutputRing, FramesOfEveryLengthAroundTheRingComeBackWholeAtEveryOffset) {
    constexpr std::size_t kRing = 16;
    const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
    for (std::size_t offset = 0; offset < kRing; ++offset) {
        for (std::size_t filler = 1; filler + (offset > 0 ? offset : 0) <= kRing && filler < kRing; ++filler) {
            for (std::size_t length = 1; length <= kRing + 1; ++length) {
                SCOPED_TRACE("head at " + std::to_string(offset) + ", filler " + std::to_string(filler) +
                             ", frame of " + std::to_string(length));
                mutual::SerialOutput output(kRing);
                // The head moves to offset: a lead frame of offset bytes
                // goes in before the filler and out after it went in.
                const Bytes lead = frameOf(1, offset);
                if (offset > 0) {
                    ASSERT_TRUE(output.push(lead.data(), lead.size(), deadline));
                }
                const Bytes first = frameOf(2, filler);
                ASSERT_TRUE(output.push(first.data(), first.size(), deadline));
                if (offset > 0) output.pop();
                const Bytes frame = frameOf(3, length);
                const bool fits = length <= kRing - filler;
                ASSERT_EQ(output.push(frame.data(), frame.size(), deadline), fits);
                Bytes out(kRing);
                std::size_t count = 0;
                Clock::time_point due;
                const std::size_t bytes = output.frontRun(out.data(), kRing, &count, &due);
                Bytes expected = first;
                if (fits) expected.insert(expected.end(), frame.begin(), frame.end());
                EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(bytes)), expected);
                EXPECT_EQ(count, fits ? 2u : 1u);
                ASSERT_EQ(output.front(out.data(), &due), first.size());
                EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(first.size())), first);
                output.pop();
                if (fits) {
                    ASSERT_EQ(output.front(out.data(), &due), length);
                    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), frame);
                    output.pop();
                }
                EXPECT_TRUE(output.empty());
                EXPECT_EQ(output.bytes(), 0u);
            }
        }
    }
}

// Writes only: whatever the line brings back is of no interest here.
class Sink : public mutual::SerialSink {
public:
    void onReceive(unsigned char*, int) override {}
};

// The far end: reads the master a few bytes at a time (1 to 61, never the
// same count twice running) and keeps what came.
class SlowFarEnd {
public:
    explicit SlowFarEnd(pty::PtyPair& line) : line(line), reader([this] { run(); }) {}
    ~SlowFarEnd() {
        stop = true;
        reader.join();
    }
    std::size_t count() const { return received.load(); }
    Bytes bytes() {
        while (reading.load()) std::this_thread::yield();
        return all;
    }
    bool waitFor(std::size_t total, int timeoutMs) {
        return waiting::waitFor([&] { return received.load() >= total; }, timeoutMs);
    }

private:
    void run() {
        std::uint8_t chunk[61];
        while (!stop) {
            reading = true;
            const std::size_t n = line.readSome(chunk, 1 + all.size() % sizeof chunk, 20);
            all.insert(all.end(), chunk, chunk + n);
            received = all.size();
            reading = false;
        }
    }

    pty::PtyPair& line;
    Bytes all;
    std::atomic<std::size_t> received{0};
    std::atomic<bool> reading{false};
    std::atomic<bool> stop{false};
    std::thread reader;
};

// Frames written one after another while older bytes still wait in the
// queue: each goes out after them, never past them, whatever the line
// takes at once. The lengths run from 1 byte to half the queue, and the
// bytes outstanding stay well under the queue's size, so the ring wraps at
// many places and nothing is refused.
TEST(SerialOutputOnALine, FramesLeaveInTheOrderWrittenWhileTheRingWrapsUnderASlowFarEnd) {
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    Sink sink;
    mutual::SerialPort port(sink);
    // At 9600 baud a frame may wait in the queue for its bytes' time on the
    // wire (about a millisecond a byte), far more than this far end needs.
    ASSERT_TRUE(port.open(line.comNumber(), 9600));
    SlowFarEnd farEnd(line);
    constexpr std::size_t kQueue = mutual::SerialPort::kOutputCapacity;
    std::vector<std::size_t> lengths;
    for (std::size_t length = 1; length <= 200; ++length) lengths.push_back(length);
    // The queue never empties here, so its head never goes back to the
    // start: the frames pass the ring's end at many places.
    for (std::size_t length : {kQueue / 4 - 1, kQueue / 4 + 1, kQueue / 4 - 3, kQueue / 4 + 3, kQueue / 4 - 7,
                               kQueue / 4 + 7, kQueue / 2}) {
        lengths.push_back(length);
        for (std::size_t small = 1; small < 40; ++small) lengths.push_back(small);
    }
    Bytes expected;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const Bytes frame = frameOf(i, lengths[i]);
        // Room in the queue for the frame. A run of frames being written
        // stays counted until the whole run is out, some of it on the line
        // already, so the queue holds up to twice what the far end has not
        // taken: keep that, this frame included, at half the queue.
        const std::size_t mayWait = kQueue / 2 - frame.size();
        const std::size_t needed = expected.size() > mayWait ? expected.size() - mayWait : 0;
        ASSERT_TRUE(farEnd.waitFor(needed, kFarEndWaitMs))
            << "frame " << i << ": the far end has " << farEnd.count() << " of " << expected.size()
            << " bytes; frames not sent " << port.writesFailed();
        port.write(frame.data(), static_cast<int>(frame.size()));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(farEnd.waitFor(expected.size(), kFarEndWaitMs))
        << "the far end has " << farEnd.count() << " of " << expected.size() << " bytes; frames not sent "
        << port.writesFailed();
    const Bytes got = farEnd.bytes();
    ASSERT_EQ(got.size(), expected.size());
    const auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == got.end()) << "first wrong byte at " << (mismatch.first - got.begin());
    EXPECT_EQ(port.writesFailed(), 0u);
}

}  // namespace
