// The frame description of the public API (mutual/frame_description.h), in
// the words of the log line, as the tool and an application's own display
// take it. The platform's calls the tool uses are in tests/platform/
// (udp_test.cpp, serial_device_test.cpp).
#include "mutual/frame_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/frames.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;

const char kFullWidthColon[] = "\xA3\xBA";

// The text after the colon of the frame's log line.
std::string fieldsOfLogLine(const std::string& line) {
    return line.substr(line.find(kFullWidthColon) + std::strlen(kFullWidthColon));
}

TEST(FrameDescription, IsTheLogLineAfterThePeer) {
    struct Case {
        Bytes frame;
        bool incoming;
    };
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
    EXPECT_EQ(describeKivFrame(frame.data(), 12, true, cut, sizeof cut), length);
    EXPECT_EQ(std::string(cut), std::string(whole, sizeof cut - 1));
    EXPECT_EQ(describeKivFrame(frame.data(), 12, true, nullptr, 0), length);
}

}  // namespace
}  // namespace mutual
