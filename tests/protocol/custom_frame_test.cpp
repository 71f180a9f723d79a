// The custom frame rules: checksum, validity and the header log line.
#include "protocol/custom_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/frames.h"
#include "kit/gbk.h"

using frames::Bytes;
using frames::customFrame;
using frames::networkIp;
using frames::networkPort;

namespace {

// Byte 1 holds the frame length and sets the range: the sum runs from byte 1 to byte length - 2.
// With length 8, bytes 1 to 6 give 8 + 0 + 7 + 5 + 1 + 2 = 0x17. Lengths 0, 1 and 2 leave nothing
// to add and must give 0.
TEST(CustomChecksum, SumsBytesOneToTheOneBeforeTheEndMark) {
    struct Case {
        Bytes frame;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {{0x55, 0x08, 0x00, 0x07, 0x05, 0x01, 0x02, 0x55}, 0x17},
        {{0x55, 0x02, 0x40, 0x41}, 0},
        {{0x55, 0x01, 0x40}, 0},
        {{0x55, 0x00}, 0},
        {{0x55, 0x04, 0x40, 0x41}, 0x44},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mutual::custom::checksum(c.frame.data()), c.expected) << "byte 1 = " << int(c.frame[1]);
    }
}

// Byte 1 must equal the length passed in and byte 3 the protocol type passed in. The 7-byte case
// has correct marks, length byte and type, so only the minimum of 8 bytes can reject it.
TEST(CustomValidity, NeedsMarksOwnLengthAndProtocolType) {
    const Bytes good = {0x55, 0x0A, 0x00, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00, 0x55};
    struct Case {
        const char* name;
        Bytes data;
        std::uint8_t protocolType;
        bool valid;
    };
    // Changes one byte in a copy of the accepted frame, so a rejection can only come from that
    // byte. The offset is not checked and must stay within 0 to 9.
    auto with = [&good](int offset, std::uint8_t value) {
        Bytes changed = good;
        changed[static_cast<std::size_t>(offset)] = value;
        return changed;
    };
    const Case cases[] = {
        {"accepted", good, 7, true},
        {"otherProtocolType", good, 8, false},
        {"twoMoreBytes", frames::concat({good, {0x00, 0x55}}), 7, false},
        {"wrongStartMark", with(0, 0x54), 7, false},
        {"wrongEndMark", with(9, 0x54), 7, false},
        {"lengthByteNotTheLength", with(1, 0x0B), 7, false},
        {"shortest", customFrame(8, 3, 0x81), 3, true},
        {"tooShort", {0x55, 0x07, 0x00, 0x03, 0x01, 0x00, 0x55}, 3, false},
        {"longest", customFrame(255, 0xFF, 0x01), 0xFF, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mutual::custom::isValidFrame(c.data.data(), int(c.data.size()), c.protocolType), c.valid) << c.name;
    }
}

TEST(CustomLogLine, ReadsLikeTheLog) {
    struct Case {
        bool incoming;
        std::uint32_t ip;
        std::uint16_t port;
        Bytes frame;
        std::uint8_t protocolType;
        const char* expected;
    };
    // The length shown is the count passed in, not byte 1: the last frame claims 9 but prints 004.
    // The protocol type prints in decimal and the command in hex, so 123 stays 123 while 0x85
    // prints as 85.
    const Case cases[] = {
        {true, networkIp(10, 0, 0, 5), networkPort(900), customFrame(10, 7, 5), 7,
         "from 010.000.000.005:00900：protocolType 07, length 010, cmdType 05"},
        // The engine's protocol type is shown, not byte 3.
        {false, 0, 2, customFrame(12, 9, 0x85), 123,
         "  to 000.000.000.000:00002：protocolType 123, length 012, cmdType 85"},
        {false, networkIp(255, 1, 2, 3), networkPort(65535), customFrame(255, 1, 0x0F), 1,
         "  to 255.001.002.003:65535：protocolType 01, length 255, cmdType 0F"},
        // The command byte past the end prints as 0 and is not read.
        {true,
         0,
         1,
         {0x55, 0x09, 0x00, 0x07},
         7,
         "from 000.000.000.000:00001：protocolType 07, length 004, cmdType 00"},
    };
    for (const Case& c : cases) {
        // The heap block is exactly as long as the frame, so the address sanitizer can catch a
        // read of byte 4 in the 4-byte case.
        const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[c.frame.size()]);
        std::copy(c.frame.begin(), c.frame.end(), data.get());
        const std::string line =
            mutual::custom::logLine(c.incoming, c.ip, c.port, data.get(), int(c.frame.size()), c.protocolType);
        EXPECT_EQ(mutual::test::gbkToUtf8(line), c.expected);
    }
}

}  // namespace
