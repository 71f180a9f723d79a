// The counters of an engine and its trace hook: each kind of bad input is
// counted once under its own reason and reaches the hook with its bytes;
// counters are read while many threads send; misuse of a send is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/delivery_window.h"
#include "kit/engine_station.h"
#include "kit/log_lines.h"
#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"
#include "kit/kiv_engine.h"

namespace mutual {
namespace {

using frames::Bytes;
using test::Station;

constexpr UINT kMessage = WM_USER + 80;
constexpr unsigned int kBaud = 9600;

// One trace event, with its bytes copied out so that it can be examined after the hook has
// returned.
struct Traced {
    int reason;
    Bytes bytes;
};

// Keeps what the hook was told; the hook runs on the engine's threads.
class TraceLog {
public:
    // Static, so that it can be passed as a plain function pointer; the context brings back the
    // object. The lock is needed because the test thread reads the list while the engine adds to
    // it.
    static void hook(void* context, const MutualTraceEvent* event) {
        auto* self = static_cast<TraceLog*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.push_back({event->reason, Bytes(event->data, event->data + event->length)});
    }
    // Returns a copy and leaves the list as it is, so it only grows. Callers compare its size with
    // an earlier one to find new events.
    std::vector<Traced> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

private:
    std::mutex lock;
    std::vector<Traced> events;
};

// Picks the counter that belongs to a reason. An unknown reason gives 0 both before and after, so
// a table row with a wrong reason shows a difference of 0 and fails.
std::uint64_t droppedBy(const MutualCounters& c, int reason) {
    switch (reason) {
        case MUTUAL_DROP_INVALID_LENGTH:
            return c.droppedInvalidLength;
        case MUTUAL_DROP_OWN_DATAGRAM:
            return c.droppedOwnDatagram;
        case MUTUAL_DROP_TOO_LONG:
            return c.droppedTooLong;
        case MUTUAL_DROP_SERIAL_BYTES:
            return c.droppedSerialBytes;
        default:
            return 0;
    }
}

// The trace is declared after the host and therefore destroyed before it. The host has to be
// stopped in TearDown, while the trace still exists, because the hook is called from the engine's
// threads.
class EngineCounters : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the start, so that no event can come before the hook is in place.
        host.engine.setTraceHook(&TraceLog::hook, &trace);
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(host.openUdp());
    }
    void TearDown() override {
        host.stop();
        // Runs after each test of this fixture, so a packet lost on any path tried here fails the
        // test that lost it.
        EXPECT_EQ(host.engine.pool.outstanding(), 0u);
    }

    test::TempDir dir;
    Station<KivEngine> host{"kivLog", kMessage};
    TraceLog trace;
};

// How the bytes reach the engine: from a foreign socket, from the engine's own socket sending to
// itself, or over the serial line.
enum class Path { peer, ownSocket, serial };

// The counter and the hook may measure differently. A bad datagram counts as 1 whatever its size,
// while serial input counts by the byte, so five stray bytes add 5 but make one event.
struct BadInput {
    const char* name;
    Path path;
    Bytes bytes;
    int reason;
    std::uint64_t counted;  // by the reason's counter
    std::size_t traced;     // bytes the hook sees
};

TEST_F(EngineCounters, EachBadInputIsCountedOnceUnderItsReason) {
    // In the second row a frame built with length 12 is cut to 10 bytes, so its length byte no
    // longer agrees with the datagram. In the third the frame is well formed and is dropped for
    // its sender alone. In the fourth the hook sees 256 of the 300 bytes.
    const std::vector<BadInput> cases = {
        {"seven bytes", Path::peer, frames::kivFrame(7, 0x07), MUTUAL_DROP_INVALID_LENGTH, 1, 7},
        {"length byte disagrees", Path::peer, frames::slice(frames::kivFrame(12, 0x07), 0, 10), MUTUAL_DROP_INVALID_LENGTH,
         1, 10},
        {"from the engine's own socket", Path::ownSocket, frames::kivFrame(8, 0x07), MUTUAL_DROP_OWN_DATAGRAM, 1, 8},
        {"longer than 256 bytes", Path::peer, Bytes(300, 0x11), MUTUAL_DROP_TOO_LONG, 1, 256},
        {"serial bytes that cannot begin a frame", Path::serial, {3, 1, 2, 4, 5}, MUTUAL_DROP_SERIAL_BYTES, 5, 5},
    };
    // The engine opens one end of the pair as a COM port, and the test writes raw bytes into the
    // other.
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
    test::UdpPeer peer;
    for (const BadInput& input : cases) {
        SCOPED_TRACE(input.name);
        // The cases share one engine and its totals keep growing, so each case is judged by the
        // difference from these two snapshots.
        const std::size_t tracedBefore = trace.taken().size();
        const MutualCounters before = host.engine.getCounters();
        switch (input.path) {
            case Path::peer:
                ASSERT_TRUE(peer.sendTo(host.port, input.bytes));
                break;
            case Path::ownSocket:
                // Addressed to the engine's own address and port, so the datagram returns to the
                // socket that sent it.
                host.engine.sendRsp(host.engine.getLocalIp(), host.engine.getLocalPort(), input.bytes.data(),
                                    static_cast<unsigned short>(input.bytes.size()));
                break;
            case Path::serial:
                ASSERT_TRUE(line.write(input.bytes));
                break;
        }
        // The counters are read as soon as the event is seen, which works only if the engine
        // raises the counter before it calls the hook.
        ASSERT_TRUE(waiting::waitFor([&] { return trace.taken().size() == tracedBefore + 1; }));
        const Traced traced = trace.taken().back();
        EXPECT_EQ(traced.reason, input.reason);
        EXPECT_EQ(traced.bytes.size(), input.traced);
        // Compares as many bytes as were traced. For the 300-byte input that is the first 256, so
        // the hook gets the beginning of what was sent.
        EXPECT_TRUE(std::equal(traced.bytes.begin(), traced.bytes.end(), input.bytes.begin()));
        const MutualCounters after = host.engine.getCounters();
        EXPECT_EQ(droppedBy(after, input.reason) - droppedBy(before, input.reason), input.counted);
        EXPECT_EQ(after.udpFramesReceived, before.udpFramesReceived) << "nothing was handled";
        EXPECT_EQ(after.serialFramesReceived, before.serialFramesReceived);
    }
    EXPECT_TRUE(host.window.deliveries().empty());
    const MutualCounters all = host.engine.getCounters();
    // The two rows with a bad length share one counter, hence 2; the serial total is 5 because it
    // counts bytes.
    EXPECT_EQ(all.droppedInvalidLength, 2u);
    EXPECT_EQ(all.droppedOwnDatagram, 1u);
    EXPECT_EQ(all.droppedTooLong, 1u);
    EXPECT_EQ(all.droppedSerialBytes, 5u);
}

TEST_F(EngineCounters, ExchangesAreCountedOnEachSide) {
    test::UdpPeer device;
    const Bytes request = frames::kivFrame(8, 0x07);
    host.engine.sendReq(test::loopbackIp(), device.networkPort(), request.data(), 8, 2, 1);
    // Takes the request off the socket, so that the second receive below gets the acknowledgement.
    // The answer must follow within the interval of about a second, as a resend would bring the
    // sent frames to 3 and the wait for exactly 2 would fail.
    ASSERT_TRUE(device.receive(waiting::kWaitMs));
    ASSERT_TRUE(device.sendTo(host.port, frames::kivFrame(8, 0x87)));  // the answer
    ASSERT_TRUE(device.sendTo(host.port, frames::kivFrame(8, 0x05)));  // a request of the device
    // Both frames are delivered, the answer and the device's own request; only the latter is
    // acknowledged.
    ASSERT_TRUE(host.window.waitForCount(2));
    ASSERT_TRUE(device.receive(waiting::kWaitMs));  // its acknowledgement
    // A send is counted once the send call returns, which may be after the
    // device already holds the datagram.
    ASSERT_TRUE(waiting::waitFor([&] {
        const MutualCounters now = host.engine.getCounters();
        return now.acksSent == 1 && now.udpFramesSent == 2;
    }));
    const MutualCounters c = host.engine.getCounters();
    EXPECT_EQ(c.requestsQueued, 1u);
    EXPECT_EQ(c.deepestQueue, 1u);
    EXPECT_EQ(c.udpFramesReceived, 2u);
    // The request and the acknowledgement. An acknowledgement counts both here and in acksSent.
    EXPECT_EQ(c.udpFramesSent, 2u);
    EXPECT_EQ(c.acksSent, 1u);
    EXPECT_EQ(c.acksWithheld, 0u);
    EXPECT_EQ(c.postsRefused, 0u);
    // No packet is out although the engine is still running, while packetsMade stays above zero:
    // returned packets do not lower it.
    EXPECT_EQ(c.packetsOut, 0u);
    EXPECT_GT(c.packetsMade, 0u);
}

TEST_F(EngineCounters, ASendWithNullDataAndALengthSendsNothingAndIsCounted) {
    test::UdpPeer device;
    host.engine.sendRsp(test::loopbackIp(), device.networkPort(), nullptr, 8);
    host.engine.sendReq(test::loopbackIp(), device.networkPort(), nullptr, 8, 3, 1);
    // A valid frame sent after the two refused ones. Being the first to arrive, it shows that
    // nothing went out before it, with no need to wait for a silence.
    const Bytes marker = frames::kivFrame(8, 0x1C);
    host.engine.sendRsp(test::loopbackIp(), device.networkPort(), marker.data(), 8);
    const auto first = device.receive(waiting::kWaitMs);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, marker) << "the two sends without data sent nothing";
    EXPECT_EQ(host.engine.getCounters().sendsRefused, 2u);
    // The refused request was not queued either, so it cannot be retried or given up later.
    EXPECT_EQ(host.engine.pendingRequests(), 0u);
}

// Counters are read without a lock while eight threads send: every read is
// at least the last, and the end count is exact.
TEST_F(EngineCounters, ReadWhileEightThreadsSend) {
    constexpr int kThreads = 8;
    constexpr int kEach = 400;
    test::UdpPeer sink;
    // Atomic because the test thread clears it while the reader polls it. The plain variables
    // below are written by the reader alone and read after its join, which makes its writes
    // visible.
    std::atomic<bool> sending{true};
    std::uint64_t reads = 0;
    bool monotonic = true;
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (sending) {
            const std::uint64_t now = host.engine.getCounters().udpFramesSent;
            // Once false it stays false, so a single step backwards is remembered until the end.
            monotonic = monotonic && now >= last;
            last = now;
            ++reads;
        }
    });
    const Bytes frame = frames::kivFrame(8, 0x1C);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                host.engine.sendRsp(test::loopbackIp(), sink.networkPort(), frame.data(), 8);
                // True at i = 49, 99 and so on up to 399, eight times in each thread.
                if (i % 50 == 49) {
                    // Paced, so that the engine's queue and the sink's socket never overflow.
                    waiting::waitFor([&] { return host.engine.pool.outstanding() < 100; });
                }
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    // After the joins the send calls have returned, but the engine may still be working through
    // its queue, so the total of 8 × 400 = 3200 is waited for. The reader is stopped after that
    // and so watches the counter through the whole climb.
    ASSERT_TRUE(waiting::waitFor(
        [&] { return host.engine.getCounters().udpFramesSent == static_cast<std::uint64_t>(kThreads * kEach); }));
    sending = false;
    reader.join();
    EXPECT_TRUE(monotonic);
    EXPECT_GT(reads, 0u);
}

// The log reaches the disk within a pass of the engine's timer, while the
// engine runs: another reader of the file sees the line without a close.
TEST_F(EngineCounters, LogLinesReachTheFileWithinAPass) {
    test::UdpPeer device;
    ASSERT_TRUE(device.sendTo(host.port, frames::kivFrame(8, 0x1C)));
    ASSERT_TRUE(host.window.waitForCount(1));
    // Polled, because the delivery can reach the window before the line reaches the disk. The
    // rfind call with position 0 tests for a prefix, which stops at the colon as the peer's port
    // does not matter.
    EXPECT_TRUE(waiting::waitFor([&] {
        const std::vector<std::string> lines = host.logLines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("from 127.000.000.001:", 0) == 0; });
    })) << "the line is on the disk before close";
    EXPECT_EQ(host.engine.getCounters().logLinesLost, 0u);
}

// Without its folder the log loses its lines, and says how many; once the
// folder is made, the next pass opens the file and writes on.
TEST(EngineLog, LinesLostForWantOfAFolderAreCountedAndTheFileOpensOnceItIsThere) {
    test::TempDir dir;
    KivEngine engine;
    // The callback hands each packet back to the engine. The window is declared after the engine
    // and so destroyed first, which keeps the reference valid for as long as the window lives.
    test::DeliveryWindow window(kMessage, [&](CPacket* packet) { engine.recoverPacket(packet); });
    engine.setLogFolder("notYet");
    ASSERT_TRUE(engine.start(window.handle(), kMessage));
    const std::uint16_t port = test::freeUdpPort();
    ASSERT_TRUE(engine.openUdp(port));  // "opened" is a line, and it is lost
    // At least one, not exactly one, as other lines may be lost before the folder exists.
    EXPECT_GE(engine.getCounters().logLinesLost, 1u);

    std::filesystem::create_directory("notYet");
    test::UdpPeer device;
    // The datagram must wait until the file has content. Sent earlier, its "from" line could be
    // lost like those before it, and the search below would fail.
    ASSERT_TRUE(waiting::waitFor([&] { return !test::logTexts("notYet").empty(); })) << "opened on a pass";
    ASSERT_TRUE(device.sendTo(port, frames::kivFrame(8, 0x1C)));
    ASSERT_TRUE(window.waitForCount(1));
    EXPECT_TRUE(waiting::waitFor([&] {
        const std::vector<std::string> lines = test::logTexts("notYet");
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("from ", 0) == 0; });
    }));
    // The order matters: the drain comes after the engine's thread has been waited for, and
    // returns any leftover packets while the engine still exists.
    engine.close();
    engine.waitThread();
    window.drain();
}

TEST(EngineLog, TheDailyFileStaysWithinItsLimit) {
    test::TempDir dir;
    // A "from" line holds at least 26 characters with its peer address, so a hundred of them need
    // over 2600 bytes and must run past this limit.
    constexpr std::uint64_t kLimit = 2048;
    {
        Station<KivEngine> host{"kivLog", kMessage};
        host.engine.setLogFileLimit(kLimit);
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(host.openUdp());
        test::UdpPeer device;
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(device.sendTo(host.port, frames::kivFrame(8, 0x1C)));
        }
        // All hundred frames are delivered even though the log refuses some of their lines: the
        // limit affects the log alone.
        ASSERT_TRUE(host.window.waitForCount(100));
        host.stop();
        EXPECT_GT(host.engine.getCounters().logLinesOverLimit, 0u);
    }
    // Measured after the block has destroyed the station. The loop covers whatever files the
    // folder holds, so a second one begun at midnight is held to the limit as well.
    for (const auto& entry : std::filesystem::directory_iterator("kivLog")) {
        EXPECT_LE(std::filesystem::file_size(entry.path()), kLimit);
    }
}

// Neither object is started: the counters must already read zero, and the setters must accept null
// and 0 before any start.
TEST(ExchangeFacades, OfferTheCountersAndTheHook) {
    test::TempDir dir;
    CKivMutual kiv;
    EXPECT_EQ(kiv.getCounters().udpFramesReceived, 0u);
    kiv.setTraceHook(nullptr, nullptr);
    CCustomMutual custom(7);
    EXPECT_EQ(custom.getCounters().requestsQueued, 0u);
    custom.setTraceHook(nullptr, nullptr);
    kiv.setLogFileLimit(0);
    custom.setLogFileLimit(0);
}

}  // namespace
}  // namespace mutual
