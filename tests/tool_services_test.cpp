// What the platform and the public API offer the tool: the frame description
// in the words of the log, UDP waits and port queries, the texts of a failed
// bind or open, and the pseudo-terminal pair with a read that sees the far
// end hang up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "helpers/frames.h"
#include "helpers/udp_peer.h"
#include "helpers/wine.h"
#include "mutual/frame_description.h"
#include "platform/serial_device.h"
#include "platform/udp.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;

// Checks each service by its return values and, where there is one, by its text. The description
// tests take the log line as the reference and compare everything after its first full-width
// colon. The UDP and serial tests work on real sockets and devices, and tell "nothing yet" (0)
// from data (a positive result) and from a hang-up (-1). Several steps depend on a socket or
// device still being open, or on its scope having ended.
const char kFullWidthColon[] = "\xA3\xBA";

// The text after the colon of the frame's log line.
std::string fieldsOfLogLine(const std::string& line) {
    // Skips both bytes of the colon, so the result begins at the first field. The search stops at
    // the first colon, so the line must hold one and the peer part before it must not.
    return line.substr(line.find(kFullWidthColon) + std::strlen(kFullWidthColon));
}

TEST(FrameDescription, IsTheLogLineAfterThePeer) {
    struct Case {
        Bytes frame;
        bool incoming;
    };
    // The same 0x3D frame runs in both directions, because the direction is an input to the text
    // as well as to the log line.
    const std::vector<Case> cases = {
        {frames::kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}, {8, 1}}), true},
        {frames::kivFrame(20, 0x3D, {{7, 1}, {8, 2}, {9, 3}}), true},
        {frames::kivFrame(20, 0x3D, {{7, 1}, {8, 2}, {9, 3}}), false},
        {frames::kivFrame(8, 0x44), false},
        {frames::slice(frames::kivFrame(20, 0x3C), 0, 12), true},  // fields past the end print 0
    };
    for (const Case& c : cases) {
        char text[kFrameDescriptionSize];
        const int length = describeKivFrame(c.frame.data(), static_cast<int>(c.frame.size()), c.incoming, text,
                                            sizeof text);
        const std::string line =
            kiv::logLine(c.incoming, 0, 0, c.frame.data(), static_cast<int>(c.frame.size()));
        EXPECT_EQ(std::string(text), fieldsOfLogLine(line));
        // When the text fits, the returned length is the number of characters without the
        // terminator.
        EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
    }
    const Bytes custom = frames::customFrame(10, 7, 0x05);
    char text[kFrameDescriptionSize];
    describeCustomFrame(custom.data(), 10, 7, text, sizeof text);
    EXPECT_EQ(std::string(text), fieldsOfLogLine(custom::logLine(true, 0, 0, custom.data(), 10, 7)));
}

TEST(FrameDescription, IsCutToItsBufferAndAnswersItsWholeLength) {
    const Bytes frame = frames::kivFrame(12, 0x07, {{7, 3}, {8, 1}});
    char whole[kFrameDescriptionSize];
    const int length = describeKivFrame(frame.data(), 12, true, whole, sizeof whole);
    char cut[10];
    // The length returned is that of the full text even when only part of it was written, so a
    // caller can detect a cut by comparing it with the buffer size.
    EXPECT_EQ(describeKivFrame(frame.data(), 12, true, cut, sizeof cut), length);
    // Ten bytes hold nine characters and the terminator, so the cut text must equal the first nine
    // characters of the whole one.
    EXPECT_EQ(std::string(cut), std::string(whole, sizeof cut - 1));
    // A null buffer of size 0 is a pure length query.
    EXPECT_EQ(describeKivFrame(frame.data(), 12, true, nullptr, 0), length);
}

TEST(ToolUdp, WaitsForADatagramAndTellsItsPort) {
    const std::uint16_t port = test::freeUdpPort();
    const platform::SocketHandle socket = platform::udpOpen(port);
    ASSERT_NE(socket, platform::kInvalidSocket);
    EXPECT_EQ(platform::udpLocalPort(socket), port);
    // A timeout of 0 polls without blocking. This has to run before the peer sends, or a datagram
    // could already be waiting.
    EXPECT_EQ(platform::udpWaitReadable(socket, 0), 0) << "nothing waits";
    test::UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(port, {1, 2, 3}));
    EXPECT_EQ(platform::udpWaitReadable(socket, 10000), 1);
    std::uint8_t buffer[16];
    EXPECT_EQ(platform::udpReceive(socket, buffer, sizeof buffer, nullptr, nullptr), 3);
    platform::udpClose(socket);
}

TEST(ToolUdp, ABindProblemIsSaidInWords) {
    const std::uint16_t port = test::freeUdpPort();
    EXPECT_EQ(platform::udpBindProblem(port), "");
    const platform::SocketHandle socket = platform::udpOpen(port);
    ASSERT_NE(socket, platform::kInvalidSocket);
    // The socket opened above is what occupies the port, so the query must come before udpClose.
    EXPECT_EQ(platform::udpBindProblem(port), "port " + std::to_string(port) + " is already in use");
    platform::udpClose(socket);
}

TEST(ToolSerial, AnOpenThatFailsSaysWhy) {
    platform::SerialDevice device;
    std::string problem;
    EXPECT_FALSE(device.openPath("/nonexistent/ttyNothing", 9600, &problem));
    EXPECT_FALSE(problem.empty());
    EXPECT_FALSE(platform::serialDeviceExists("/nonexistent/ttyNothing"));
    EXPECT_FALSE(platform::serialDeviceProblem("/nonexistent/ttyNothing").empty());
}

TEST(ToolSerial, APseudoTerminalPairCarriesBytesAndSeesTheHangUp) {
    MUTUAL_SKIP_ON_WINDOWS("Windows has no pseudo-terminal pairs");
    platform::SerialDevice controller;
    std::string devicePath;
    ASSERT_TRUE(controller.openPseudoTerminal(&devicePath));
    ASSERT_TRUE(platform::serialDeviceExists(devicePath));
    std::uint8_t buffer[16];
    {
        // The inner block ends the life of this device, and the hang-up check after it depends on
        // that.
        platform::SerialDevice line;
        ASSERT_TRUE(line.openPath(devicePath, 9600));
        EXPECT_EQ(controller.read(buffer, sizeof buffer, 0), 0) << "nothing came yet";
        const std::uint8_t bytes[3] = {8, 9, 10};
        ASSERT_TRUE(line.write(bytes, 3, 1000));
        int got = 0;
        // A read may return fewer bytes than were written, for instance 1 and then 2, so the loop
        // appends at the current offset until all three are in.
        while (got < 3) {
            const int count = controller.read(buffer + got, sizeof buffer - got, 10000);
            ASSERT_GT(count, 0);
            got += count;
        }
        EXPECT_EQ(buffer[0], 8);
        EXPECT_EQ(buffer[2], 10);
        // A second opening of the same line is refused while this one holds it.
        platform::SerialDevice second;
        std::string problem;
        EXPECT_FALSE(second.openPath(devicePath, 9600, &problem));
        EXPECT_FALSE(problem.empty());
    }
    // The far end closed: the read says the line hung up.
    EXPECT_EQ(controller.read(buffer, sizeof buffer, 10000), -1);
}

}  // namespace
}  // namespace mutual
