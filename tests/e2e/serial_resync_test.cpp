// Noise on a serial line, end to end: an engine on the slave side of a
// pseudo-terminal, the test writing to the master as a device whose line
// picks up noise. What the application gets, what is acknowledged on the
// line and what the counters say: a corrupted request is neither delivered
// nor acknowledged however it is written, and the frames that follow noise
// are delivered and acknowledged once each.
#include <gtest/gtest.h>

#include <ostream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/engine_station.h"
#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "kit/custom_engine.h"
#include "kit/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;
using frames::concat;
using frames::slice;
using test::Station;

constexpr UINT kHostMessage = WM_USER + 61;
constexpr unsigned int kBaud = 115200;
constexpr unsigned char kProtocolType = 7;

Bytes ackOf(const Bytes& request) {
    Bytes ack(kiv::kAckLength);
    kiv::buildAck(request.data(), ack.data());
    return ack;
}

Bytes withByte(Bytes frame, std::size_t offset, std::uint8_t value) {
    frame[offset] = value;
    return frame;
}

const Bytes kRequest1 = frames::kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}, {8, 1}});
const Bytes kRequest2 = frames::kivFrame(11, 0x05, {{1, 1}, {2, 2}, {10, 0xAB}});
const Bytes kBadRequest = withByte(kRequest1, 11, kRequest1[11] ^ 0x40);
const Bytes kIssueFrame = {0x08, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x12};

// The writes of the device, what the application must get (each request
// among them acknowledged once, in order) and the noise bytes in the writes,
// every one of which is counted dropped.
struct KivNoise {
    const char* name;
    std::vector<Bytes> writes;
    std::vector<Bytes> delivered;
    std::uint64_t dropped;
};

void PrintTo(const KivNoise& c, std::ostream* out) { *out << c.name; }

const KivNoise kKivCases[] = {
    {"corruptedRequestInOneWrite", {kBadRequest}, {}, 12},
    {"corruptedRequestInTwoWrites", {slice(kBadRequest, 0, 5), slice(kBadRequest, 5, 12)}, {}, 12},
    {"corruptedRequestWithTwoMoreBytes", {concat({kBadRequest, {0, 0}})}, {}, 14},
    {"bogusLongLengthBetweenTwoRequests", {concat({kRequest1, {0x00, 0xFF, 0x13}, kRequest2})},
     {kRequest1, kRequest2}, 3},
    {"oneNoiseByteBeforeAFrame", {concat({{0x01}, kIssueFrame})}, {kIssueFrame}, 1},
    {"runsOfFFIn255And257ByteWrites", {Bytes(255, 0xFF), Bytes(257, 0xFF), kRequest2}, {kRequest2}, 512},
};

// The engine's reader has taken everything written so far: nothing waits at
// the slave side, twice in a row a little apart (bytes can still be on their
// way just after a write).
bool taken(pty::PtyPair& line) {
    for (int look = 0; look < 2; ++look) {
        if (!waiting::waitFor([&] { return line.slaveQueued() == 0; })) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return line.slaveQueued() == 0;
}

class KivSerialNoise : public ::testing::TestWithParam<KivNoise> {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok());
        ASSERT_TRUE(host.start());
        ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));
    }

    test::TempDir dir;
    pty::PtyPair line;
    Station<KivEngine> host{"kivLog", kHostMessage};
};

TEST_P(KivSerialNoise, OnlyWholeCheckedFramesAreDeliveredAndAcknowledged) {
    const KivNoise& c = GetParam();
    // Each write reaches the engine as a read of its own.
    for (const Bytes& bytes : c.writes) ASSERT_TRUE(line.write(bytes) && taken(line));
    // Zeros end whatever the noise began (they begin no frame), and a marker
    // frame comes out last: nothing before it is still on its way.
    const Bytes marker = frames::kivFrame(9, 0x1C, {{7, 0x55}});
    ASSERT_TRUE(line.write(concat({Bytes(256, 0), marker})));
    ASSERT_TRUE(host.window.waitForCount(c.delivered.size() + 1));

    std::vector<Bytes> delivered;
    for (const test::Delivery& delivery : host.window.deliveries()) delivered.push_back(delivery.bytes);
    std::vector<Bytes> expected = c.delivered;
    expected.push_back(marker);
    EXPECT_EQ(delivered, expected);

    // Each request is acknowledged once, in order; the marker (28) is not:
    // the bytes after the acknowledgements are those of a frame sent now.
    Bytes acks;
    for (const Bytes& frame : c.delivered) acks = concat({acks, ackOf(frame)});
    const Bytes probe = frames::kivFrame(8, 0x1D);
    host.engine.sendRsp(0, line.comNumber(), probe.data(), static_cast<unsigned short>(probe.size()));
    EXPECT_EQ(line.readExactly(acks.size() + probe.size()), concat({acks, probe}));

    host.stop();
    const auto counters = host.engine.getCounters();
    EXPECT_EQ(counters.serialFramesReceived, c.delivered.size() + 1);
    EXPECT_EQ(counters.droppedSerialBytes, c.dropped + 256);
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, KivSerialNoise, ::testing::ValuesIn(kKivCases),
                         [](const ::testing::TestParamInfo<KivNoise>& info) { return std::string(info.param.name); });

TEST(CustomSerialNoise, FrameAfterNoiseIsDelivered) {
    test::TempDir dir;
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    Station<CustomEngine> host("customLog", kHostMessage, kProtocolType);
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.engine.openSerial(line.comNumber(), kBaud));

    const Bytes frame = {0x55, 0x0A, 0x00, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00, 0x55};
    const Bytes next = frames::customFrame(12, kProtocolType, 0x85);
    ASSERT_TRUE(line.write(concat({{0x01, 0x02}, frame, {0x01, 0x55, 0xFF, 0x00, kProtocolType}, next})));
    ASSERT_TRUE(host.window.waitForCount(2));
    EXPECT_EQ(host.window.deliveries()[0].bytes, frame);
    EXPECT_EQ(host.window.deliveries()[1].bytes, next);
    host.stop();
    EXPECT_EQ(host.engine.getCounters().droppedSerialBytes, 7u);
    EXPECT_EQ(host.engine.pool.outstanding(), 0u);
}

}  // namespace
}  // namespace mutual
