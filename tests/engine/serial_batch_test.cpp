// The serial line under a burst of requests: the acknowledgements of what one
// read brought go out together, in the order of the requests, each after its
// delivery; and while the application's window is nearly full the engine
// stops reading the line, so the requests wait in the line instead of being
// refused, and all of them are delivered and acknowledged once there is room.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "kit/kiv_engine.h"
#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "kit/wine.h"
#include "mutual/message_window.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kHostMessage = WM_USER + 81;
constexpr UINT kFillerMessage = kHostMessage + 1;
constexpr unsigned int kBaud = 115200;
constexpr int kRequests = 50;

class SerialBatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok());
        for (int i = 0; i < kRequests; ++i) {
            requests.push_back(frames::kivFrame(12, 0x07, {{1, 1}, {2, static_cast<std::uint8_t>(i)}, {8, 1}}));
            Bytes ack(kiv::kAckLength);
            kiv::buildAck(requests.back().data(), ack.data());
            acks.insert(acks.end(), ack.begin(), ack.end());
        }
        ASSERT_TRUE(host.start());
    }
    Bytes allRequests() const {
        Bytes all;
        for (const Bytes& request : requests) all.insert(all.end(), request.begin(), request.end());
        return all;
    }

    test::TempDir dir;
    test::Station<KivEngine> host{"kivLog", kHostMessage};
    pty::PtyPair line;
    std::vector<Bytes> requests;
    Bytes acks;  // of every request, in order
};

TEST_F(SerialBatch, TheAcknowledgementsOfABurstFollowInOrder) {
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
    ASSERT_TRUE(line.write(allRequests()));
    EXPECT_EQ(line.readExactly(acks.size()), acks);
    ASSERT_TRUE(host.window.waitForCount(kRequests));
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(host.window.deliveries()[static_cast<std::size_t>(i)].bytes, requests[static_cast<std::size_t>(i)]);
    host.stop();
    const MutualCounters counters = host.engine.getCounters();
    EXPECT_EQ(counters.acksSent, static_cast<std::uint64_t>(kRequests));
    EXPECT_EQ(counters.serialWritesFailed, 0u);
}

TEST_F(SerialBatch, ANearlyFullWindowHoldsTheLineAndNothingIsRefused) {
    MUTUAL_SKIP_ON_WINDOWS("a thread's message queue does not tell how full it is");
    // Room for 100 more posts: less than one chunk of the line may carry.
    int filler = 0;
    while (postMessage(host.window.handle(), kFillerMessage, 0, 0)) ++filler;
    Message message{};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(getMessage(host.window.handle(), &message, 0));
    filler -= 100;
    // The reader asks before its first read already.
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));

    ASSERT_TRUE(line.write(allRequests()));
    // Time for a reader that did not hold the line to read, refuse and count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MutualCounters counters = host.engine.getCounters();
    EXPECT_EQ(counters.serialFramesReceived, 0u) << "the line is not read while the window is nearly full";
    EXPECT_EQ(counters.acksWithheld, 0u);

    for (int i = 0; i < filler; ++i) ASSERT_TRUE(getMessage(host.window.handle(), &message, 0));
    EXPECT_EQ(line.readExactly(acks.size()), acks);
    ASSERT_TRUE(host.window.waitForCount(kRequests));
    host.stop();
    counters = host.engine.getCounters();
    EXPECT_EQ(counters.serialFramesReceived, static_cast<std::uint64_t>(kRequests));
    EXPECT_EQ(counters.acksSent, static_cast<std::uint64_t>(kRequests));
    EXPECT_EQ(counters.acksWithheld, 0u);
    EXPECT_EQ(counters.postsRefused, 0u);
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

}  // namespace
}  // namespace mutual
