// SerialPort and the serial device on real pseudo-terminal pairs (under
// Wine, through the pty broker and COM ports of the Wine prefix).
#include "transport/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/pty_pair.h"
#include "kit/wait.h"
#include "kit/wine.h"
#include "mutual/message_window.h"
#include "platform/serial_device.h"

namespace {

using pty::Bytes;
using pty::PtyPair;
using waiting::Gate;
using waiting::kWaitMs;
using waiting::waitFor;

// Records every chunk the reader hands over, after running hook if set.
class RecordingPort : public mutual::SerialSink, public mutual::SerialPort {
public:
    // SerialSink is the first base, so it is already constructed when SerialPort takes the
    // reference to it.
    RecordingPort() : SerialPort(static_cast<SerialSink&>(*this)) {}
    // Closes before the members below go away. The reader's thread uses hook, lock and bytes
    // through onReceive, and by the time the base destructor ran they would already be destroyed.
    ~RecordingPort() { close(); }

    // Runs on the thread that calls onReceive and is read without the lock, so tests assign it
    // only while the port is closed.
    std::function<void(RecordingPort&, int chunkSize)> hook;

    // Counts all bytes since construction, not since the last call, because bytes is never
    // cleared: a test that has already received one byte and expects another waits for 2. Answers
    // false when the time runs out first.
    bool waitForBytes(std::size_t count, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return bytes.size() >= count; });
    }
    // Returns a copy made under the lock, so the test can compare it while the reader goes on
    // appending.
    Bytes received() {
        std::lock_guard<std::mutex> guard(lock);
        return bytes;
    }
    // One entry for each onReceive call that has finished, in order. The entries add up to the
    // size of bytes, since both grow in the same locked section.
    std::vector<int> chunkSizes() {
        std::lock_guard<std::mutex> guard(lock);
        return chunks;
    }

protected:
    // The hook runs first, so a test that has seen the bytes knows the hook
    // is done with them (and with what it captured).
    void onReceive(unsigned char* data, int length) override {
        // Called outside the lock. A hook that blocks would otherwise also block received and
        // waitForBytes in the test's own thread.
        if (hook) hook(*this, length);
        {
            std::lock_guard<std::mutex> guard(lock);
            bytes.insert(bytes.end(), data, data + length);
            chunks.push_back(length);
        }
        // Notified after the lock is released, so a waiting test can take it straight away.
        arrived.notify_all();
    }

private:
    // Guards bytes and chunks; hook is not covered by it.
    std::mutex lock;
    std::condition_variable arrived;
    Bytes bytes;
    std::vector<int> chunks;
};

// Gives each test a fresh pair and a closed port. Members are destroyed in reverse order, so the
// port closes first, while the gates and the terminal still exist.
class SerialPortTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a pair that could not be made.
    void SetUp() override { ASSERT_TRUE(line.ok()); }

    bool openLine(unsigned int baud = 9600) { return port.open(line.comNumber(), baud); }

    PtyPair line;
    // What hooks wait on outlives the port, whose destructor ends the reader.
    Gate inside;
    Gate release;
    RecordingPort port;
};

// --- the device path of a COM number

TEST(SerialDevicePath, DefaultsToTtySAndFollowsTheMapping) {
    // The default path counts from zero while COM numbers count from one: 1 gives ttyS0 and 255
    // gives ttyS254.
    MUTUAL_SKIP_ON_WINDOWS("COM n is \\\\.\\COMn there, not /dev/ttyS<n-1>");
    EXPECT_EQ(mutual::platform::serialDevicePath(1), "/dev/ttyS0");
    EXPECT_EQ(mutual::platform::serialDevicePath(255), "/dev/ttyS254");
    ASSERT_TRUE(mutual::setSerialDevicePath(7, "/dev/ttyUSB3"));
    EXPECT_EQ(mutual::platform::serialDevicePath(7), "/dev/ttyUSB3");
    // An empty path removes the mapping just as null does further down, so 7 falls back to ttyS6.
    ASSERT_TRUE(mutual::setSerialDevicePath(7, ""));
    EXPECT_EQ(mutual::platform::serialDevicePath(7), "/dev/ttyS6");
    ASSERT_TRUE(mutual::setSerialDevicePath(7, "/dev/ttyUSB3"));
    ASSERT_TRUE(mutual::setSerialDevicePath(7, nullptr));
    EXPECT_EQ(mutual::platform::serialDevicePath(7), "/dev/ttyS6");
}

TEST(SerialDevicePath, RefusesNumbersOutsideOneTo255) {
    // 0 and 256 lie just outside the range on either side. Setting them is refused, and looking
    // them up gives an empty path instead of a default name.
    EXPECT_FALSE(mutual::setSerialDevicePath(0, "/dev/null"));
    EXPECT_FALSE(mutual::setSerialDevicePath(256, "/dev/null"));
    EXPECT_EQ(mutual::platform::serialDevicePath(0), "");
    EXPECT_EQ(mutual::platform::serialDevicePath(256), "");
}

// --- open

struct FailedOpenCase {
    const char* name;
    // Ignored when mappedPath is null, because the number of the pty is used then. That is why the
    // BaudRateZero case can leave it 0.
    unsigned char com;
    const char* mappedPath;  // null: the pty of the test; "": no mapping
    unsigned int baud;
};

class SerialPortFailedOpen : public ::testing::TestWithParam<FailedOpenCase> {};

// Each case fails for a different reason but must leave the same state: closed, with the requested
// number readable and close still answering true.
TEST_P(SerialPortFailedOpen, AnswersFalseStaysClosedAndKeepsTheNumber) {
    const FailedOpenCase& c = GetParam();
    PtyPair line;
    ASSERT_TRUE(line.ok());
    unsigned char com = c.mappedPath == nullptr ? line.comNumber() : c.com;
    // An empty path skips the mapping call, so number 200 is tried under its default name,
    // /dev/ttyS199. It also spares ComZero the assertion, as a mapping for 0 is refused.
    if (c.mappedPath != nullptr && *c.mappedPath != '\0') {
        ASSERT_TRUE(mutual::setSerialDevicePath(com, c.mappedPath));
    }

    RecordingPort port;
    EXPECT_FALSE(port.open(com, c.baud));
    EXPECT_FALSE(port.isOpen());
    // The number is kept even though nothing was opened, and this holds for the invalid number 0
    // as well.
    EXPECT_EQ(port.getSerialId(), com);
    EXPECT_TRUE(port.close());
    // Mappings belong to the process, not to the port, so one left here would reach later tests.
    // The result is ignored because it is false for number 0.
    if (c.mappedPath != nullptr) mutual::setSerialDevicePath(com, nullptr);
}

// /dev/null can be opened but is no terminal, so that case fails only when the line is set up.
// BaudRateZero uses a working pty, which leaves the rate as the sole cause of failure.
INSTANTIATE_TEST_SUITE_P(Cases, SerialPortFailedOpen,
                         ::testing::Values(FailedOpenCase{"MissingDevice", 77, "/nonexistent/ttyX", 9600},
                                           FailedOpenCase{"UnmappedNumberWithoutTtyS", 200, "", 9600},
                                           FailedOpenCase{"NotALine", 78, "/dev/null", 9600},
                                           FailedOpenCase{"ComZero", 0, "", 9600},
                                           FailedOpenCase{"BaudRateZero", 0, nullptr, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rates of the system's table and rates between them: the line runs at the
// rate asked for, read back as the kernel keeps it.
struct BaudCase {
    unsigned int rate;
    // False makes the test skip under Wine; elsewhere both kinds of rate run through the same
    // checks.
    bool inTable;  // B<rate> exists on Linux
};

class SerialPortBaudRate : public ::testing::TestWithParam<BaudCase> {};

TEST_P(SerialPortBaudRate, TheLineRunsAtTheRateAskedFor) {
    const BaudCase& c = GetParam();
    if (!c.inTable) {
        MUTUAL_SKIP_UNDER_WINE("a rate outside its table becomes a custom divisor of the UART, which a pty lacks");
    }
    PtyPair line;
    ASSERT_TRUE(line.ok());
    RecordingPort port;
    ASSERT_TRUE(port.open(line.comNumber(), c.rate));
    // Compares plain numbers, not B constants, since a rate such as 14400 has no constant to
    // compare with.
    EXPECT_EQ(line.baudRate(), c.rate);

    // It carries bytes at that rate too.
    ASSERT_TRUE(line.write({1, 2, 3}));
    ASSERT_TRUE(port.waitForBytes(3));
    // Needed before the next open: opening a port that is already open keeps the old rate and
    // still answers true.
    port.close();

    // Back to a rate of the table on the next opening.
    ASSERT_TRUE(port.open(line.comNumber(), 9600));
    // After a rate such as 1234567 this shows that the custom setting does not stick to the line.
    EXPECT_EQ(line.baudRate(), 9600u);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialPortBaudRate,
                         ::testing::Values(BaudCase{1200, true}, BaudCase{9600, true}, BaudCase{115200, true},
                                           BaudCase{500000, true}, BaudCase{921600, true}, BaudCase{14400, false},
                                           BaudCase{28800, false}, BaudCase{76800, false}, BaudCase{128000, false},
                                           BaudCase{250000, false}, BaudCase{1234567, false}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST_F(SerialPortTest, SecondOpenKeepsTheFirstNumberAndRate) {
    PtyPair other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(openLine(9600));
    // Answers true although nothing is changed, so the result alone does not tell a caller that
    // the new number or rate is in use. To switch lines, close first.
    EXPECT_TRUE(port.open(other.comNumber(), 115200));
    EXPECT_EQ(port.getSerialId(), line.comNumber());
    // Had the second call touched the first line, its speed would now read B115200.
    termios first = line.lineSettings();
    EXPECT_EQ(cfgetospeed(&first), B9600);

    // The reader still serves the first line only.
    ASSERT_TRUE(line.write({1, 2, 3}));
    ASSERT_TRUE(port.waitForBytes(3));
    EXPECT_EQ(port.received(), (Bytes{1, 2, 3}));
}

TEST_F(SerialPortTest, SetsRawEightBitsNoParityAndKeepsTheOtherLineSettings) {
    // Start from a cooked line with two stop bits, hardware flow control,
    // parity and seven bits, as another program may have left it.
    termios cooked = line.lineSettings();
    // Each of these would alter the byte stream: ICRNL turns CR into LF, ISTRIP clears the top
    // bit, and IXON swallows the XON and XOFF bytes.
    cooked.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    // CSIZE is a field of several bits, so it is cleared before CS7 goes in. On Linux CS8 has both
    // bits set, and OR-ing CS7 into it would leave CS8, making the later check pass without any
    // change by the port.
    cooked.c_cflag = (cooked.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    cooked.c_cc[VEOF] = 0x04;
    ASSERT_TRUE(line.setLineSettings(cooked));

    ASSERT_TRUE(openLine(19200));
    // Read through the pair, not through the port, so this is what the terminal really holds after
    // the open.
    termios now = line.lineSettings();
    EXPECT_EQ(cfgetispeed(&now), B19200);
    EXPECT_EQ(cfgetospeed(&now), B19200);
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(now.c_cflag & PARENB, 0u);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    // From here on the values must equal those set above. The open changes size, parity and the
    // translation flags but leaves these alone.
    EXPECT_NE(now.c_cflag & CSTOPB, 0u) << "stop bits are kept";
    EXPECT_NE(now.c_cflag & CRTSCTS, 0u) << "hardware flow control is kept";
    EXPECT_EQ(now.c_cc[VEOF], 0x04) << "control characters are kept";

    // Every byte value passes both ways untranslated, XON/XOFF and CR included.
    Bytes all = pty::sequence(256);
    ASSERT_TRUE(line.write(all));
    ASSERT_TRUE(port.waitForBytes(all.size()));
    EXPECT_EQ(port.received(), all);
    port.write(all.data(), static_cast<int>(all.size()));
    EXPECT_EQ(line.readExactly(all.size()), all);
    // Reading exactly the expected number of bytes would not notice extra ones behind them, so the
    // line must also stay quiet for a while. Echo of the bytes sent to the port would show up
    // here.
    EXPECT_TRUE(line.readUntilQuiet(100).empty()) << "no echo, no added bytes";
}

TEST_F(SerialPortTest, DiscardsInputThatWaitedBeforeTheOpen) {
    Bytes stale = pty::sequence(100, 0x40);
    ASSERT_TRUE(line.write(stale));
    // Without this wait some stale bytes could reach the terminal after the open has discarded its
    // input, and would then count as new.
    ASSERT_TRUE(waitFor([&] { return line.slaveQueued() == stale.size(); }));

    ASSERT_TRUE(openLine());
    ASSERT_TRUE(line.write({0xA5}));
    ASSERT_TRUE(port.waitForBytes(1));
    // Comparing the whole content matters: a surviving stale byte would arrive before 0xA5 and
    // satisfy the wait by itself.
    EXPECT_EQ(port.received(), (Bytes{0xA5}));
}

TEST_F(SerialPortTest, ALineOpenInOnePortIsRefusedToAnother) {
    MUTUAL_SKIP_UNDER_WINE("opens a COM port a second time although no sharing was asked for");
    ASSERT_TRUE(openLine());
    RecordingPort second;
    EXPECT_FALSE(second.open(line.comNumber(), 9600));
    EXPECT_FALSE(second.isOpen());

    // The refusal lasts only while the first port is open. The same second object then succeeds,
    // so its failed attempt left nothing behind that blocks it.
    port.close();
    EXPECT_TRUE(second.open(line.comNumber(), 9600)) << "free again once closed";
}

// --- reading

TEST_F(SerialPortTest, MoreThan1024QueuedBytesAllArriveInChunksOfAtMost1024) {
    // Hold the reader in its first onReceive while 3000 bytes queue up.
    port.hook = [&](RecordingPort&, int) {
        inside.open();
        release.wait();
    };
    ASSERT_TRUE(openLine());
    // One byte is enough to bring the reader into the hook. It becomes a chunk of its own, so
    // sizes[0] is 1.
    ASSERT_TRUE(line.write({0}));
    ASSERT_TRUE(inside.wait());
    Bytes burst = pty::sequence(3000, 1);
    ASSERT_TRUE(line.write(burst));
    // The reader may go on only when the whole burst is queued; otherwise its next read could find
    // fewer than 1024 bytes and sizes[1] would depend on timing.
    ASSERT_TRUE(waitFor([&] { return line.slaveQueued() == burst.size(); }));
    release.open();

    ASSERT_TRUE(port.waitForBytes(1 + burst.size()));
    Bytes expected{0};
    expected.insert(expected.end(), burst.begin(), burst.end());
    EXPECT_EQ(port.received(), expected);
    std::vector<int> sizes = port.chunkSizes();
    // 3000 bytes need at least three reads, 1024 + 1024 + 952, and the single byte before them
    // makes four.
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(sizes[1], 1024) << "the queued bytes are read 1024 at a time";
    for (int size : sizes) {
        EXPECT_GE(size, 1);
        EXPECT_LE(size, mutual::SerialPort::kChunkSize);
    }
}

TEST_F(SerialPortTest, ALongStreamArrivesWholeAndInOrder) {
    ASSERT_TRUE(openLine(115200));
    Bytes stream = pty::sequence(200000, 7);
    // The stream is far larger than a terminal's buffer, so this write can finish only because the
    // reader empties the line at the same time.
    ASSERT_TRUE(line.write(stream, 30000));
    ASSERT_TRUE(port.waitForBytes(stream.size(), 30000));
    EXPECT_EQ(port.received(), stream);
}

// --- close

TEST(SerialPortClose, AnswersTrueOnAClosedPort) {
    RecordingPort port;
    EXPECT_TRUE(port.close());
    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.isOpen());
    // 0 is the number of a port on which open was never called.
    EXPECT_EQ(port.getSerialId(), 0);
}

TEST_F(SerialPortTest, CloseWaitsUntilOnReceiveHasReturned) {
    std::atomic<bool> returned{false};
    port.hook = [&](RecordingPort&, int) {
        inside.open();
        release.wait();
        // Set as the hook's last step, so a close that returned earlier would still read false.
        returned = true;
    };
    ASSERT_TRUE(openLine());
    ASSERT_TRUE(line.write({1}));
    ASSERT_TRUE(inside.wait());

    // Runs on a second thread because this one has to open the gate. Calling close here would wait
    // for a hook that nobody releases.
    auto closing = std::async(std::launch::async, [&] {
        port.close();
        return returned.load();
    });
    // Give a close that does not wait every chance to return early.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.open();
    // The value was loaded right after close returned, so true proves that the hook had finished
    // by then.
    EXPECT_TRUE(closing.get()) << "close returned while onReceive was still running";
    EXPECT_FALSE(port.isOpen());
}

TEST_F(SerialPortTest, NoOnReceiveOnceCloseHasReturned) {
    std::atomic<bool> closed{false};
    std::atomic<int> lateCalls{0};
    port.hook = [&](RecordingPort&, int) {
        // Counts only calls that start after the flag is set, and the flag is set once close has
        // returned.
        if (closed) ++lateCalls;
    };
    ASSERT_TRUE(openLine());
    std::atomic<bool> stop{false};
    // Keeps input coming before, during and after the close, so a reader that was still alive
    // would have something to report.
    std::thread writer([&] {
        while (!stop) line.write(pty::sequence(64), 1000);
    });
    // Proves that the reader is busy when close is called: 1000 bytes take at least 16 blocks of
    // 64.
    ASSERT_TRUE(port.waitForBytes(1000));
    port.close();
    closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the line keeps talking meanwhile
    // Stops the writer only after the pause, then joins it, since it uses stop and line by
    // reference.
    stop = true;
    writer.join();
    EXPECT_EQ(lateCalls.load(), 0);
}

TEST_F(SerialPortTest, CloseFromOnReceiveEndsTheReaderWithoutDeadlock) {
    // Here close runs on the reader's own thread, where waiting for the reader to end would mean
    // waiting for itself.
    port.hook = [](RecordingPort& self, int) { self.close(); };
    ASSERT_TRUE(openLine());
    ASSERT_TRUE(line.write({1}));
    ASSERT_TRUE(waitFor([&] { return !port.isOpen(); }));
    // The port already counts as closed, and a further close from outside still answers true.
    EXPECT_TRUE(port.close());

    // Opened again from outside, it reads again.
    port.hook = nullptr;
    ASSERT_TRUE(openLine());
    ASSERT_TRUE(line.write({2}));
    // Two bytes in total: the 1, which is recorded after its hook has closed the port, and the 2
    // read after the reopening.
    ASSERT_TRUE(port.waitForBytes(2));
}

TEST_F(SerialPortTest, CloseAndOpenFromOnReceiveMovesTheReaderToTheNewLine) {
    PtyPair other;
    ASSERT_TRUE(other.ok());
    std::atomic<bool> moved{false};
    port.hook = [&](RecordingPort& self, int) {
        // Only the first chunk moves the port. Without this, the chunk from the new line would
        // close and reopen it again.
        if (moved.exchange(true)) return;
        self.close();
        self.open(other.comNumber(), 9600);
    };
    ASSERT_TRUE(openLine());
    ASSERT_TRUE(line.write({1}));
    // The number is stored before the new line opens, and the open discards
    // what waits: write only once the port is open again.
    ASSERT_TRUE(waitFor([&] { return moved && port.getSerialId() == other.comNumber() && port.isOpen(); }));
    ASSERT_TRUE(other.write({2, 3}));
    ASSERT_TRUE(port.waitForBytes(3));
    // The 1 comes first although the port had moved on before it was recorded: onReceive still
    // stores its chunk after the hook returns.
    EXPECT_EQ(port.received(), (Bytes{1, 2, 3}));
    EXPECT_TRUE(port.isOpen());
}

TEST_F(SerialPortTest, ReopensWithAnotherNumberAndReadsOnlyThere) {
    PtyPair other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(openLine());
    ASSERT_TRUE(port.close());
    ASSERT_TRUE(port.open(other.comNumber(), 38400));
    EXPECT_EQ(port.getSerialId(), other.comNumber());
    termios settings = other.lineSettings();
    EXPECT_EQ(cfgetospeed(&settings), B38400);

    // Sent to the line that was left, before the byte for the new one, so a reader still attached
    // there would have had its chance first.
    ASSERT_TRUE(line.write({9}));
    ASSERT_TRUE(other.write({5}));
    ASSERT_TRUE(port.waitForBytes(1));
    // Also leaves a little time for a stray 9 to turn up before the content is compared.
    EXPECT_TRUE(line.readUntilQuiet(50).empty());
    EXPECT_EQ(port.received(), (Bytes{5}));
}

TEST_F(SerialPortTest, AHungUpLineStillClosesAndReopens) {
    ASSERT_TRUE(openLine());
    ASSERT_TRUE(line.write({1}));
    ASSERT_TRUE(port.waitForBytes(1));
    // Closing the master end hangs up the terminal that the port still has open. The close below
    // must cope with that and still answer true.
    line.closeMaster();
    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.isOpen());
}

TEST(SerialPortConcurrency, OpenAndCloseFromManyThreadsLeaveAConsistentPort) {
    PtyPair line;
    ASSERT_TRUE(line.ok());
    RecordingPort port;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Neighbouring threads do opposite things on the same turn: for i = 0, threads 0
                // and 2 open while 1 and 3 close. This makes the calls collide as often as
                // possible.
                if ((i + t) % 2 == 0) {
                    port.open(line.comNumber(), 9600);
                } else {
                    port.close();
                }
                // The write may meet an open or a closed port, depending on the other threads. Its
                // outcome is not checked, only that the port survives it.
                unsigned char byte = static_cast<unsigned char>(i);
                port.write(&byte, 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Which call came last is left to chance, so the port is brought to a known state before it is
    // tried again.
    port.close();
    EXPECT_FALSE(port.isOpen());
    ASSERT_TRUE(port.open(line.comNumber(), 9600));
    // Takes away what the threads wrote to the line before the port is tried in the other
    // direction.
    line.readUntilQuiet(50);
    ASSERT_TRUE(line.write({42}));
    // Looks at the last byte only, so anything recorded earlier does not matter.
    ASSERT_TRUE(waitFor([&] {
        Bytes got = port.received();
        return !got.empty() && got.back() == 42;
    }));
}

// --- writing

TEST_F(SerialPortTest, WritesReachTheLine) {
    ASSERT_TRUE(openLine());
    Bytes big = pty::sequence(20000, 3);
    // Written from a second thread while this one reads, so the line is emptied as it fills and
    // the test does not depend on write returning early.
    std::thread writer([&] { port.write(big.data(), static_cast<int>(big.size())); });
    EXPECT_EQ(line.readExactly(big.size()), big);
    writer.join();

    unsigned char none = 0x55;
    // Neither a length of 0 nor a null pointer with a length of 5 may put anything on the line.
    port.write(&none, 0);
    port.write(nullptr, 5);
    EXPECT_TRUE(line.readUntilQuiet(50).empty());
}

// The line takes part of the frames at once (the frame it stops in, too);
// the rest waits for the writer and follows without a gap or a repeat.
TEST_F(SerialPortTest, FramesWrittenTogetherArriveWholeAndInOrderWhateverTheLineTakesAtOnce) {
    ASSERT_TRUE(openLine());
    // Small, large and empty frames mixed: 7 + 30000 + 0 + 1 + 25000 + 3 = 55011 bytes. The empty
    // one must not shift the frames behind it.
    const int lengths[] = {7, 30000, 0, 1, 25000, 3};
    Bytes all;
    for (int i = 0; i < 6; ++i) {
        // Starting values 0, 40, 80 up to 200 differ from frame to frame, so swapped frames would
        // not compare equal.
        const Bytes frame = pty::sequence(static_cast<std::size_t>(lengths[i]), static_cast<std::uint8_t>(i * 40));
        all.insert(all.end(), frame.begin(), frame.end());
    }
    // The frames lie end to end in one buffer; only lengths tells where each one stops.
    port.writeFrames(all.data(), lengths, 6);
    EXPECT_EQ(line.readExactly(all.size()), all);
    EXPECT_TRUE(line.readUntilQuiet(50).empty());
    EXPECT_EQ(port.writesFailed(), 0u);
}

TEST_F(SerialPortTest, WriteOnAClosedPortDoesNothing) {
    unsigned char bytes[] = {1, 2, 3};
    // Not kept for later: the open that follows must not send it.
    port.write(bytes, 3);  // never opened
    ASSERT_TRUE(openLine());
    port.close();
    port.write(bytes, 3);
    EXPECT_TRUE(line.readUntilQuiet(100).empty());
}

TEST_F(SerialPortTest, WritesFromSeveralThreadsDoNotInterleave) {
    ASSERT_TRUE(openLine());
    constexpr int kThreads = 4;
    constexpr int kBlocks = 5;            // all of them fit in the output queue at once
    constexpr std::size_t kBlock = 3000;  // more than the line takes at once
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // Each thread fills its blocks with one letter, A to D, so a foreign byte inside a
            // block gives itself away.
            Bytes block(kBlock, static_cast<std::uint8_t>('A' + t));
            for (int b = 0; b < kBlocks; ++b) port.write(block.data(), static_cast<int>(block.size()));
        });
    }
    // Starts while the writers are still running and collects 4 * 5 * 3000 = 60000 bytes.
    Bytes all = line.readExactly(kThreads * kBlocks * kBlock, 30000);
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(all.size(), kThreads * kBlocks * kBlock);
    // All blocks have the same size, so unmixed ones begin at multiples of 3000, whichever thread
    // each came from.
    for (std::size_t start = 0; start < all.size(); start += kBlock) {
        Bytes block(all.begin() + static_cast<long>(start), all.begin() + static_cast<long>(start + kBlock));
        EXPECT_EQ(block, Bytes(kBlock, block[0])) << "block at " << start << " is mixed";
    }
    EXPECT_EQ(port.writesFailed(), 0u);
}

TEST_F(SerialPortTest, AWriteLargerThanTheQueueIsRefusedAtOnceAndCounted) {
    ASSERT_TRUE(openLine());
    // One byte over the capacity, so it would not fit even into an empty queue.
    Bytes flood(mutual::SerialPort::kOutputCapacity + 1, 0x33);
    port.write(flood.data(), static_cast<int>(flood.size()));
    EXPECT_EQ(port.writesFailed(), 1u);
    Bytes fits = pty::sequence(mutual::SerialPort::kOutputCapacity);
    port.write(fits.data(), static_cast<int>(fits.size()));
    // The refused write was dropped whole. Had part of it been queued, 0x33 bytes would come first
    // here and this write would not have fitted.
    EXPECT_EQ(line.readExactly(fits.size()), fits) << "a write that fills the queue exactly goes out";
    EXPECT_EQ(port.writesFailed(), 1u);
}

TEST_F(SerialPortTest, CloseLetsWhatIsQueuedGoOutFirst) {
    ASSERT_TRUE(openLine(115200));
    Bytes all;
    for (int frame = 0; frame < 50; ++frame) {
        Bytes bytes = pty::sequence(1000, static_cast<std::uint8_t>(frame));
        port.write(bytes.data(), static_cast<int>(bytes.size()));
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    // More than the line holds: it only empties while the far end reads.
    auto reading = std::async(std::launch::async, [&] { return line.readExactly(all.size()); });
    port.close();
    EXPECT_EQ(reading.get(), all);
    EXPECT_EQ(port.writesFailed(), 0u);
}

// A far end that never reads: the line's buffer is full before the port
// writes anything.
TEST_F(SerialPortTest, OnAStuckLineWritesReturnAtOnceAndTimedOutFramesAreCounted) {
    ASSERT_TRUE(openLine());
    // A result of 0 would mean that nothing was put in, and the test would then not be running on
    // a stuck line.
    ASSERT_GT(line.fillLine(), 0u);
    constexpr int kFrames = 20;
    Bytes frame = pty::sequence(100);
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) port.write(frame.data(), static_cast<int>(frame.size()));
    auto spent = std::chrono::steady_clock::now() - began;
    EXPECT_LT(spent, std::chrono::milliseconds(500)) << "a write waited for the line";

    // The frames are counted later, as their time runs out, not by the write calls themselves, so
    // the number has to be waited for.
    ASSERT_TRUE(waitFor([&] { return port.writesFailed() == kFrames; }))
        << port.writesFailed() << " of " << kFrames << " counted";
    began = std::chrono::steady_clock::now();
    port.close();
    spent = std::chrono::steady_clock::now() - began;
    EXPECT_LT(spent, std::chrono::seconds(3));
    // Still 20: close does not count again what has already timed out.
    EXPECT_EQ(port.writesFailed(), kFrames);
}

TEST_F(SerialPortTest, CloseOnAStuckLineReturnsSoonAndCountsWhatIsLeft) {
    ASSERT_TRUE(openLine());
    ASSERT_GT(line.fillLine(), 0u);
    Bytes frame = pty::sequence(100);
    for (int i = 0; i < 10; ++i) port.write(frame.data(), static_cast<int>(frame.size()));

    auto began = std::chrono::steady_clock::now();
    // Called right after the writes, so frames are still waiting on a line that takes none of
    // them. It must give up on them instead of waiting for the far end.
    port.close();
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("close on a stuck line took %lld ms\n", static_cast<long long>(spent.count()));
    EXPECT_LT(spent, std::chrono::seconds(3));
    // The line has no room, so all 10 frames end up in the count, whether they timed out before
    // close or were dropped by it.
    EXPECT_EQ(port.writesFailed(), 10u) << "every frame queued when close began went out or was counted";
    EXPECT_FALSE(port.isOpen());
}

// --- the device's wait

TEST(SerialDeviceWait, CancelWakesABlockedRead) {
    PtyPair line;
    ASSERT_TRUE(line.ok());
    mutual::platform::SerialDevice device;
    ASSERT_TRUE(device.open(line.comNumber(), 9600));
    unsigned char buffer[16];
    auto reading = std::async(std::launch::async, [&] { return device.waitAndRead(buffer, sizeof buffer); });
    // Still pending after 100 ms, so the cancel below meets a read that is really waiting.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    device.cancel();
    EXPECT_EQ(reading.get(), -1);
    // The cancellation is a state, not a single wake-up: a read that begins after it also answers
    // -1, until the device is opened again.
    EXPECT_EQ(device.waitAndRead(buffer, sizeof buffer), -1) << "stays cancelled";
    device.close();

    ASSERT_TRUE(device.open(line.comNumber(), 9600)) << "a new opening is not cancelled";
    ASSERT_TRUE(line.write({8}));
    int count = 0;
    // 0 means that nothing arrived in this turn and the caller should try again; a positive result
    // is the number of bytes read.
    ASSERT_TRUE(waitFor([&] { return (count = device.waitAndRead(buffer, sizeof buffer)) != 0; }));
    EXPECT_EQ(count, 1);
}

TEST(SerialDeviceWait, AHungUpLineMakesTheReaderSleepNotSpin) {
#ifdef _WIN32
    GTEST_SKIP() << "under Wine a pseudo-terminal's device goes with its master: ADeviceThatIsGoneIsAClosedLine";
#endif
    PtyPair line;
    ASSERT_TRUE(line.ok());
    mutual::platform::SerialDevice device;
    ASSERT_TRUE(device.open(line.comNumber(), 9600));
    line.closeMaster();

    unsigned char buffer[16];
    constexpr int kTurns = 5;
    auto start = std::chrono::steady_clock::now();
    // A hang-up is reported as 0, like a turn without data, not as -1, so a reader loop keeps
    // going.
    for (int turn = 0; turn < kTurns; ++turn) EXPECT_EQ(device.waitAndRead(buffer, sizeof buffer), 0);
    auto spent = std::chrono::steady_clock::now() - start;
    // Five turns must take at least 500 ms together. Returning at once would make a loop like the
    // one below use a whole processor.
    EXPECT_GE(spent, std::chrono::milliseconds(kTurns * 100)) << "each turn must wait, not return at once";

    auto reading = std::async(std::launch::async, [&] {
        int result = 0;
        while (result == 0) result = device.waitAndRead(buffer, sizeof buffer);
        return result;
    });
    // Ends the loop above, which repeats for as long as it gets 0.
    device.cancel();
    EXPECT_EQ(reading.get(), -1);
}

// An unplugged adapter: the line is reported closed (its device no longer
// exists, which the tool's listen and bridge watch) and, on Windows, the
// reader ends. POSIX cannot tell it from a hang-up and keeps looking, as above.
TEST(SerialDeviceWait, ADeviceThatIsGoneIsAClosedLine) {
    PtyPair line;
    ASSERT_TRUE(line.ok());
    mutual::platform::SerialDevice device;
    ASSERT_TRUE(device.open(line.comNumber(), 9600));
    // Fetched before the removal, so both existence checks ask about the same path.
    const std::string path = mutual::platform::serialDevicePath(line.comNumber());
    ASSERT_TRUE(mutual::platform::serialDeviceExists(path));
    unsigned char buffer[16];
    auto reading = std::async(std::launch::async, [&] {
        int result = 0;
        while (result == 0) result = device.waitAndRead(buffer, sizeof buffer);
        return result;
    });
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a quiet line ends nothing";
    line.removeDevice();
    EXPECT_FALSE(mutual::platform::serialDeviceExists(path));
#ifdef _WIN32
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready)
        << "the reader ended";
#endif
    // Where the reader is still looping on 0, this is what ends it. The result is -1 either way.
    device.cancel();
    EXPECT_EQ(reading.get(), -1);
}

TEST(SerialDeviceWrite, AnEmptyWriteSucceedsAndAClosedDeviceFails) {
    PtyPair line;
    ASSERT_TRUE(line.ok());
    mutual::platform::SerialDevice device;
    unsigned char byte = 1;
    EXPECT_FALSE(device.write(&byte, 1, 1000));
    ASSERT_TRUE(device.open(line.comNumber(), 9600));
    // Length 0 succeeds on an open device without sending anything: the single byte read below
    // comes from the next write.
    EXPECT_TRUE(device.write(&byte, 0, 1000));
    EXPECT_TRUE(device.write(&byte, 1, 1000));
    EXPECT_EQ(line.readExactly(1), Bytes{1});
}

TEST(SerialDeviceWrite, CancelWritesEndsAWriteThatWaitsForRoom) {
    PtyPair line;
    ASSERT_TRUE(line.ok());
    mutual::platform::SerialDevice device;
    ASSERT_TRUE(device.open(line.comNumber(), 9600));
    ASSERT_GT(line.fillLine(), 0u);
    Bytes frame = pty::sequence(100);
    // The limit of 60000 ms is far beyond what the test waits, so only the cancellation can end
    // this write early.
    auto writing = std::async(std::launch::async, [&] { return device.write(frame.data(), 100, 60000); });
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    device.cancelWrites();
    EXPECT_FALSE(writing.get());
    EXPECT_FALSE(device.write(frame.data(), 100, 60000)) << "stays cancelled";
    // Waiting for the output to drain is cancelled too, so it gives up instead of using its 60
    // seconds.
    EXPECT_FALSE(device.waitUntilSent(60000));
}

}  // namespace
