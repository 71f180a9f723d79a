// The Kiv frame rules: checksum, validity, command kinds, the acknowledgement
// and the log line of each command the log knows.
#include "protocol/kiv_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/frames.h"
#include "kit/gbk.h"

using frames::Bytes;
using frames::kivFrame;
using frames::networkIp;
using frames::networkPort;
using mutual::kiv::CommandKind;

namespace {

// A heap copy of exactly the frame's bytes, so that a read past its end is
// caught by the address sanitizer.
std::unique_ptr<std::uint8_t[]> exactCopy(const Bytes& bytes) {
    // The array does not carry its size, so callers pass the length separately or rely on byte 0.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// Byte 0 is both the length and the first byte summed; the last byte is left out. The two 8-byte
// cases differ only in that last byte and both give 8 + 1 + 0x87 = 0x90. The 255-byte case adds
// 254 bytes of 0xFF, 64770 in all, and keeps only the low byte, 2.
TEST(KivChecksum, SumsBytesUpToTheOneBeforeTheLast) {
    struct Case {
        Bytes frame;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {{0, 9, 9}, 0},
        {{1, 9, 9}, 0},
        {{2, 9, 9}, 2},
        {{8, 0, 1, 0, 0, 0, 0x87, 0x00}, 0x90},
        {{8, 0, 1, 0, 0, 0, 0x87, 0xEE}, 0x90},
        {Bytes(255, 0xFF), static_cast<std::uint8_t>(254 * 0xFF)},
    };
    for (const Case& c : cases) {
        const auto frame = exactCopy(c.frame);
        EXPECT_EQ(mutual::kiv::checksum(frame.get()), c.expected) << "byte 0 = " << int(c.frame[0]);
    }
}

TEST(KivChecksum, HoldsOnlyWhenTheLastByteIsTheSum) {
    Bytes frame = kivFrame(12, 0x07, {{1, 0x40}, {9, 0xC3}});
    EXPECT_TRUE(mutual::kiv::hasValidChecksum(frame.data()));
    frame[11] ^= 1;
    EXPECT_FALSE(mutual::kiv::hasValidChecksum(frame.data()));
    // A length byte of 0 means there is no last byte to compare, so the answer must be false
    // without reading before the array.
    const std::uint8_t noLength[] = {0};
    EXPECT_FALSE(mutual::kiv::hasValidChecksum(noLength));
}

// The minimum of 8 applies to the length passed in, not to byte 0: 8 bytes with byte 0 = 6 pass as
// "two more", while 7 bytes with byte 0 = 5 fail. One byte more, as in 13 against 12, is refused.
TEST(KivValidity, LengthMustBeTheLengthByteOrTwoMore) {
    struct Case {
        int length;
        std::uint8_t byte0;
        bool valid;
    };
    const Case cases[] = {
        {7, 7, false},    {7, 5, false},    {8, 8, true},   {8, 6, true},    {8, 7, false},
        {8, 10, false},   {12, 12, true},   {14, 12, true}, {13, 12, false}, {15, 12, false},
        {255, 255, true}, {257, 255, true}, {0, 0, false},  {9, 9, true},
    };
    for (const Case& c : cases) {
        // At least one byte is allocated so that byte 0 can be set even in the zero-length case;
        // the length handed to isValidFrame stays 0.
        Bytes data(static_cast<std::size_t>(std::max(c.length, 1)), 0xAA);
        data[0] = c.byte0;
        const auto copy = exactCopy(data);
        EXPECT_EQ(mutual::kiv::isValidFrame(copy.get(), c.length), c.valid)
            << "length " << c.length << ", byte 0 = " << int(c.byte0);
    }
}

// A damaged sum still passes isValidFrame, so a caller that cares about it must also call
// hasValidChecksum.
TEST(KivValidity, ChecksumIsNotTested) {
    Bytes frame = kivFrame(10, 0x05);
    frame[9] ^= 0xFF;
    EXPECT_TRUE(mutual::kiv::isValidFrame(frame.data(), 10));
}

TEST(KivCommandKind, ByValue) {
    struct Case {
        // An int, so that a failure message prints a number rather than a character.
        int cmdType;
        CommandKind kind;
    };
    const Case cases[] = {
        {0x00, CommandKind::request},  {0x01, CommandKind::request},        {0x07, CommandKind::request},
        {0x1B, CommandKind::request},  {0x1C, CommandKind::unacknowledged}, {0x1D, CommandKind::unacknowledged},
        {0x1E, CommandKind::request},  {0x7F, CommandKind::request},        {0x80, CommandKind::response},
        {0x81, CommandKind::response}, {0x87, CommandKind::response},       {0x9C, CommandKind::response},
        {0xFF, CommandKind::response},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mutual::kiv::kindOf(static_cast<std::uint8_t>(c.cmdType)), c.kind) << "cmdType " << c.cmdType;
    }
}

// Every value of the byte, not only the ones at the edges of its ranges: a
// single request type taken apart would go unacknowledged on the wire.
TEST(KivCommandKind, EveryValueFallsInItsRange) {
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would never end.
    for (int cmdType = 0; cmdType <= 0xFF; ++cmdType) {
        const CommandKind expected = cmdType >= 0x80                     ? CommandKind::response
                                     : (cmdType == 28 || cmdType == 29) ? CommandKind::unacknowledged
                                                                         : CommandKind::request;
        EXPECT_EQ(mutual::kiv::kindOf(static_cast<std::uint8_t>(cmdType)), expected) << "cmdType " << cmdType;
    }
}

// The ack takes its own length, 8, rather than the request's 16, and sets the top bit of the
// command: 0x07 becomes 0x87. Byte 7 is the new sum, 0x8E here, so the request's 0x99 must not
// show up.
TEST(KivAck, CarriesBytesOneToFiveAndTheAnsweringCommand) {
    const Bytes request = kivFrame(16, 0x07, {{1, 0x11}, {2, 0x22}, {3, 0x33}, {4, 0x44}, {5, 0x55}, {7, 0x99}});
    std::uint8_t ack[8] = {};
    mutual::kiv::buildAck(request.data(), ack);
    const Bytes expected = {8,    0x11, 0x22, 0x33,
                            0x44, 0x55, 0x87, static_cast<std::uint8_t>(8 + 0x11 + 0x22 + 0x33 + 0x44 + 0x55 + 0x87)};
    EXPECT_EQ(Bytes(ack, ack + 8), expected);
}

// Passing one buffer as both source and target pins that buildAck works in place. The request is 8
// bytes long, so the whole vector can be compared with the ack.
TEST(KivAck, OfCommandZeroAnswersWith0x80AndMayOverwriteTheRequest) {
    Bytes frame = kivFrame(8, 0x00, {{1, 1}, {2, 2}});
    mutual::kiv::buildAck(frame.data(), frame.data());
    const Bytes expected = {8, 1, 2, 0, 0, 0, 0x80, 8 + 1 + 2 + 0x80};
    EXPECT_EQ(frame, expected);
}

struct LogCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits only.
    const char* name;
    bool incoming;
    std::uint32_t ip;
    std::uint16_t port;  // as the socket holds it; the COM number for ip 0
    Bytes frame;
    const char* expected;
};

class KivLogLine : public ::testing::TestWithParam<LogCase> {};

TEST_P(KivLogLine, ReadsLikeTheLog) {
    const LogCase& c = GetParam();
    const auto data = exactCopy(c.frame);
    // The empty case passes a null pointer with length 0, so logLine has to check the length
    // before it touches the data.
    const std::string line =
        mutual::kiv::logLine(c.incoming, c.ip, c.port, c.frame.empty() ? nullptr : data.get(), int(c.frame.size()));
    EXPECT_EQ(mutual::test::gbkToUtf8(line), c.expected);
}

const std::uint32_t kPeer = networkIp(192, 168, 1, 20);
const std::uint16_t kPort = networkPort(900);
const std::uint32_t kOther = networkIp(10, 0, 0, 5);

// Multi-byte fields differ in byte order: command 6 reads bytes 9 and 10 as 1 * 256 + 2 = 258,
// command 15 reads bytes 8 and 9 as 1 + 2 * 256 = 513. Where dataLen is computed it is the passed
// length less 15 for command 42 and less 16 for a received 61, so short frames give negative
// values. A field cut by the end prints 0 as a whole, even if its first bytes are there. The sum
// byte is not set apart: state 21 is 9 + 7 + 5, and sub 85 is 15 + 60 + 7 + 1 + 2.
const LogCase kLogCases[] = {
    {"example", true, kPeer, kPort, kivFrame(12, 7, {{1, 1}, {2, 2}, {7, 3}, {8, 1}}),
     "from 192.168.001.020:00900：terAddr 001.002., length 012, cmdType 07, pos 3, state 1"},
    {"serialPeerKeepsThePortAsItIs", false, 0, 3, kivFrame(8, 0x44, {{1, 250}, {2, 9}}),
     "  to 000.000.000.000:00003：terAddr 250.009., length 008, cmdType 44"},
    {"headerAloneForOtherCommands", true, kOther, networkPort(4660), kivFrame(30, 0x44, {{10, 0xAB}}),
     "from 010.000.000.005:04660：terAddr 000.000., length 030, cmdType 44"},
    {"cmd5", true, kOther, kPort, kivFrame(12, 5, {{10, 0xAB}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 012, cmdType 05, cmdData AB"},
    {"cmd6TimeIsBigEndian", true, kOther, kPort, kivFrame(12, 6, {{7, 4}, {8, 2}, {9, 1}, {10, 2}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 012, cmdType 06, pos 4, state 2, time 258"},
    {"cmd15OptIsLittleEndian", true, kOther, kPort, kivFrame(11, 15, {{7, 9}, {8, 1}, {9, 2}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 011, cmdType 0F, subType 9, opt 513"},
    {"cmd32InHex", false, kOther, kPort, kivFrame(11, 32, {{7, 0x0A}, {8, 0xFF}, {9, 1}}),
     "  to 010.000.000.005:00900：terAddr 000.000., length 011, cmdType 20, alarm 0A, state FF, arm 01"},
    {"cmd37VersionDigitsRunTogether", true, kOther, kPort, kivFrame(17, 37, {{7, 2}, {13, 1}, {14, 2}, {15, 3}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 017, cmdType 25, subType 2, version 123"},
    {"cmd42NegativeAddress", true, kOther, kPort, kivFrame(20, 42, {{10, 0xFF}, {11, 0xFF}, {12, 0xFF}, {13, 0xFE}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 020, cmdType 2A, remoteAddr -2, dataLen 5"},
    {"cmd60", false, kOther, kPort, kivFrame(18, 60, {{10, 7}, {11, 1}, {12, 2}, {13, 0xFF}, {14, 0xFF}, {16, 9}}),
     "  to 010.000.000.005:00900：terAddr 000.000., length 018, cmdType 3C, code 7, master 258, sub 65535, "
     "subType 9"},
    {"cmd61ReceivedCountsDataFromByte15", true, kOther, kPort, kivFrame(20, 61, {{7, 1}, {8, 2}, {9, 3}, {11, 0x80}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 020, cmdType 3D, readType 1, fileId 2, fileType 3, "
     "addr -2147483648, dataLen 4"},
    {"cmd61SentReadsDataLenFromBytes15To18", false, kOther, kPort,
     kivFrame(20, 61, {{7, 1}, {8, 2}, {9, 3}, {11, 1}, {12, 2}, {13, 3}, {14, 4}, {17, 1}}),
     "  to 010.000.000.005:00900：terAddr 000.000., length 020, cmdType 3D, readType 1, fileId 2, fileType 3, "
     "addr 16909060, dataLen 256"},
    {"lengthTwoMoreThanTheFrame", true, kOther, kPort, frames::concat({kivFrame(9, 7, {{7, 5}}), {1, 2}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 011, cmdType 07, pos 5, state 21"},
    // Fields past the frame's end print as 0 and are never read.
    {"cmd61ShortFrame", true, kOther, kPort, kivFrame(12, 61, {{7, 1}, {8, 2}, {9, 3}, {10, 0xFF}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 012, cmdType 3D, readType 1, fileId 2, fileType 3, "
     "addr 0, dataLen -4"},
    {"cmd60SentShortFrame", false, kOther, kPort, kivFrame(15, 60, {{10, 7}, {11, 1}, {12, 2}}),
     "  to 010.000.000.005:00900：terAddr 000.000., length 015, cmdType 3C, code 7, master 258, sub 85, subType 0"},
    {"cmd42AddressCutByTheEnd", true, kOther, kPort, kivFrame(12, 42, {{10, 1}}),
     "from 010.000.000.005:00900：terAddr 000.000., length 012, cmdType 2A, remoteAddr 0, dataLen -3"},
    {"cmd5DataPastTheEnd", true, kOther, kPort, kivFrame(8, 5),
     "from 010.000.000.005:00900：terAddr 000.000., length 008, cmdType 05, cmdData 00"},
    {"shorterThanTheCommandByte",
     true,
     kOther,
     kPort,
     {8, 1},
     "from 010.000.000.005:00900：terAddr 001.000., length 002, cmdType 00"},
    {"empty", true, kOther, kPort, {}, "from 010.000.000.005:00900：terAddr 000.000., length 000, cmdType 00"},
};

// The lambda names each test after its case instead of its index, so a failure points straight to
// the table row.
INSTANTIATE_TEST_SUITE_P(Commands, KivLogLine, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// Looks at the raw bytes without gbkToUtf8, so an error in that conversion cannot hide a wrong
// colon.
TEST(KivLogLine, ColonIsTheGbkFullWidthColon) {
    const Bytes frame = kivFrame(8, 0x44);
    const std::string line = mutual::kiv::logLine(true, 0, 1, frame.data(), 8);
    // The hex escape ends at the "t" of terAddr because that is not a hex digit; a following
    // letter from a to f would be taken into the escape.
    EXPECT_NE(line.find("00001\xA3\xBAterAddr"), std::string::npos) << line;
}

}  // namespace
