// Bad input of every kind ends the tool with status 2 and one line on
// stderr that says what is wrong, before anything is opened or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "tool_process.h"

namespace {

using clitest::runTool;

// Eight bytes, as its first byte says. The last one is the checksum, which send fills in.
const std::string kFrame = "08 00 01 00 00 00 07 00";
// Ten bytes, as the 0A says, between two 55 marks, with protocol type 07 in byte 3. Both frames
// are well formed, so a row that uses one fails for the reason it is named after.
const std::string kCustomFrame = "55 0A 00 07 05 00 00 00 00 55";

// One row of the table below. The name also becomes part of the test's name, so it has to be
// unique and made of letters and digits.
struct BadInput {
    const char* name;
    std::vector<std::string> args;
    const char* says;            // a part of the one line on stderr
    // The default lets rows that need no file leave this out.
    const char* frameFile = "";  // the content of frames.txt, if any
};

// Writes the hex digits of a long frame: "00" repeated 1024 times is 2048 digits, or 1024 bytes. A
// count of zero or less gives an empty text.
std::string repeated(const std::string& byte, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += byte;
    }
    return text;
}

// googletest finds this by the argument's type, so it has to stay in the namespace of BadInput.
// Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class BadInputTest : public testing::TestWithParam<BadInput> {
protected:
    // googletest builds a new fixture for each row, so a frames.txt or log folder from one row is
    // not left for the next.
    mutual::test::TempDir folder;
};

TEST_P(BadInputTest, EndsWithStatusTwoAndOneLineSayingWhatIsWrong) {
    // An empty text means no file, so a row cannot ask for an empty one. EmptyFrameFile therefore
    // writes a comment and a blank line.
    if (*GetParam().frameFile != '\0') {
        std::ofstream("frames.txt") << GetParam().frameFile;
    }
    const clitest::Run run = runTool(GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Has to be fatal. On an empty text the search below gives npos, and size() - 1 wraps round to
    // the same value, so the one-line check would pass.
    ASSERT_FALSE(run.err.empty());
    // The first line feed must also be the last character, which rules out both a second line and
    // an unfinished one.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // exactly one line
    // Searching backwards from position 0 can match only there, so this asks whether the line
    // starts with the tool's name.
    EXPECT_EQ(run.err.rfind("mutual", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    // The C++ runtime prints this word when an exception leaves main uncaught.
    EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
    // Nothing of the input reaches the terminal raw.
    for (char c : run.err.substr(0, run.err.size() - 1)) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail. The closing line feed is left out of the loop, being itself below 0x20.
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << run.err;
    }
    // Nothing half-done: no log folder was made.
    EXPECT_FALSE(std::filesystem::exists("kivLog"));
    EXPECT_FALSE(std::filesystem::exists("customLog"));
}

const BadInput kBadInputs[] = {
    {"NoSubcommand", {}, "subcommand is required"},
    {"UnknownSubcommand", {"frobnicate"}, "unknown subcommand 'frobnicate'"},
    {"UnknownOption", {"send", "--to", "127.0.0.1:6000", "--bogus", kFrame}, "--bogus"},
    {"UnknownOptionOfListen", {"listen", "--udp", "6000", "--bogus"}, "--bogus"},
    {"AddressWithoutPort", {"send", "--to", "127.0.0.1", kFrame}, "bad address '127.0.0.1'"},
    {"AddressWithThreeOctets", {"send", "--to", "1.2.3:6000", kFrame}, "bad address '1.2.3:6000'"},
    {"AddressWithFiveOctets", {"send", "--to", "1.2.3.4.5:6000", kFrame}, "bad address"},
    {"OctetAbove255", {"send", "--to", "256.0.0.1:6000", kFrame}, "bad address"},
    {"HostName", {"send", "--to", "localhost:6000", kFrame}, "bad address"},
    {"PortAbove65535", {"send", "--to", "127.0.0.1:65536", kFrame}, "bad address"},
    {"PortZero", {"send", "--to", "127.0.0.1:0", kFrame}, "port 0"},
    {"PortNotANumber", {"send", "--to", "127.0.0.1:http", kFrame}, "bad address"},
    {"FrameNotHex", {"send", "--to", "127.0.0.1:6000", "08 00 zz"}, "is not hex"},
    {"FrameOddDigits", {"send", "--to", "127.0.0.1:6000", "08 0 01"}, "odd number of digits"},
    {"FrameEmpty", {"send", "--to", "127.0.0.1:6000", ""}, "empty frame"},
    {"Frame1024Bytes", {"send", "--to", "127.0.0.1:6000", repeated("00", 1024)}, "1024 bytes is too long"},
    {"Frame5000Bytes", {"send", "--to", "127.0.0.1:6000", repeated("FF", 5000)}, "5000 bytes is too long"},
    {"KivFrameTooShort", {"send", "--to", "127.0.0.1:6000", "05 00 01 00 00"}, "at least 8 bytes"},
    {"KivLengthByteWrong", {"send", "--to", "127.0.0.1:6000", "09 00 01 00 00 00 07 00"}, "says 9 bytes"},
    {"CustomWithoutType", {"send", "--to", "127.0.0.1:6000", "--protocol", "custom", kCustomFrame}, "--type"},
    {"TypeWithKiv", {"send", "--to", "127.0.0.1:6000", "--type", "7", kFrame}, "--type belongs to"},
    {"CustomTypeMismatch",
     {"send", "--to", "127.0.0.1:6000", "--protocol", "custom", "--type", "8", kCustomFrame},
     "protocol type 7, but --type is 8"},
    {"CustomWithoutMarks",
     {"send", "--to", "127.0.0.1:6000", "--protocol", "custom", "--type", "7", "54 0A 00 07 05 00 00 00 00 55"},
     "starts and ends with 55"},
    {"CustomLengthByteWrong",
     {"send", "--to", "127.0.0.1:6000", "--protocol", "custom", "--type", "7", "55 0B 00 07 05 00 00 00 00 55"},
     "says 11 bytes"},
    {"UnknownProtocol", {"send", "--to", "127.0.0.1:6000", "--protocol", "modbus", kFrame}, "modbus"},
    {"NoTarget", {"send", kFrame}, "--to IP:PORT or --serial"},
    {"NoFrame", {"send", "--to", "127.0.0.1:6000"}, "give the frame"},
    {"FrameAndFile", {"send", "--to", "127.0.0.1:6000", "--file", "frames.txt", kFrame}, "not both", "0800\n"},
    {"BothTargets", {"send", "--to", "127.0.0.1:6000", "--serial", "COM1", kFrame}, "excludes"},
    {"LocalPortWithoutPeer", {"send", "--udp", "5000", "--serial", "COM1", kFrame}, "--udp"},
    {"RetriesAbove255", {"send", "--to", "127.0.0.1:6000", "--retries", "256", kFrame}, "--retries"},
    {"IntervalNegative", {"send", "--to", "127.0.0.1:6000", "--interval", "-1", kFrame}, "--interval"},
    {"MissingDevice", {"send", "--serial", "/dev/no-such-tty", kFrame}, "/dev/no-such-tty does not exist"},
    {"ComZero", {"send", "--serial", "COM0", kFrame}, "COM1 to COM255"},
    {"Com256", {"send", "--serial", "COM256", kFrame}, "COM1 to COM255"},
    {"MissingFrameFile", {"send", "--to", "127.0.0.1:6000", "--file", "no-such-file.txt"}, "no-such-file.txt"},
    {"BadLineInFrameFile",
     {"send", "--to", "127.0.0.1:6000", "--file", "frames.txt"},
     "frames.txt line 4: frame 'nothex' is not hex",
     "# two good frames, then a bad one\n08 00 01 00 00 00 07 00\n\nnothex\n"},
    {"BadFrameInFrameFile",
     {"send", "--to", "127.0.0.1:6000", "--file", "frames.txt"},
     "frames.txt frame 2: byte 0 of the Kiv frame says 9 bytes",
     "08 00 01 00 00 00 07 00\n09 00 01 00 00 00 07 00\n"},
    {"EmptyFrameFile", {"send", "--to", "127.0.0.1:6000", "--file", "frames.txt"}, "holds no frame", "# none\n\n"},
    {"ListenOnNothing", {"listen"}, "--udp PORT and/or --serial"},
    {"ListenOnPortZero", {"listen", "--udp", "0"}, "--udp"},
    {"ListenOnMissingDevice", {"listen", "--serial", "/dev/no-such-tty"}, "does not exist"},
    {"SimOnNothing", {"sim"}, "--udp PORT and/or --serial"},
    {"SimDropAbove100", {"sim", "--udp", "0", "--drop", "150"}, "--drop: 150 is not a percentage from 0 to 100"},
    {"TypeAbove255", {"listen", "--udp", "6000", "--protocol", "custom", "--type", "300"},
     "--type: 300 is not a whole number from 0 to 255"},
    {"FrameFileIsAFolder", {"send", "--to", "127.0.0.1:6000", "--file", "."}, "it is a folder, not a file of frames"},
    {"BinaryFrameFile", {"send", "--to", "127.0.0.1:6000", "--file", "frames.txt"},
     "frames.txt line 1: frame '\\x01\\x02\\xFFab\\x1B[2J' is not hex: '\\x01'", "\x01\x02\xFF" "ab\x1B[2J\n"},
    {"MetricsWithoutPort", {"listen", "--udp", "6000", "--metrics", "9464"}, "bad --metrics '9464'"},
    {"MetricsOnAHostName", {"sim", "--udp", "0", "--metrics", "example.com:9464"}, "expected HOST:PORT"},
    {"PcapInMissingFolder", {"listen", "--udp", "6000", "--pcap", "no/such/x.pcap"},
     "cannot write the capture no/such/x.pcap: No such file or directory"},
    {"SimReplyWithoutFrame", {"sim", "--udp", "0", "--reply", "07"}, "bad --reply '07'"},
    {"SimReplyNotHex", {"sim", "--udp", "0", "--reply", "07=08 zz"}, "is not hex"},
    {"SimReplyNotAFrame", {"sim", "--udp", "0", "--reply", "07=08 00 01"}, "at least 8 bytes"},
    {"DemoWithArgument", {"demo", "now"}, "now"},
    {"LogWithoutFile", {"log"}, "file is required"},
    {"LogOfMissingFile", {"log", "no-such.log"}, "cannot read log file no-such.log: No such file or directory"},
    {"LogOfFolder", {"log", "."}, "cannot read log file .: it is a folder"},
    {"LogUnderAFile", {"log", "frames.txt/m.log"}, "cannot read log file frames.txt/m.log: Not a directory", "x\n"},
    {"FollowOfTwoFolders", {"log", "--follow", "a", "b"}, "--follow takes one log folder"},
    {"FollowOfAFile", {"log", "--follow", "frames.txt"}, "cannot follow frames.txt: it is not a log folder", "x\n"},
};

// googletest refuses duplicate names and names with characters other than letters, digits and
// underscores, so a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Tool, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// A UDP port that another socket holds.
class PortInUseTest : public testing::Test {
protected:
    // A fatal failure here skips the test body, which would prove nothing without the port being
    // held.
    void SetUp() override { ASSERT_TRUE(holder.isOpen()); }

    mutual::test::TempDir folder;
    mutual::test::UdpPeer holder;
    // Members are initialised in the order they are declared, so this has to stay below holder,
    // whose port it reads. The holder keeps its socket until the fixture is destroyed.
    std::string port = std::to_string(holder.port());
};

TEST_F(PortInUseTest, EverySubcommandThatOpensItSaysSoWithStatusTwo) {
    // The send row also needs --to, since --udp gives just its local port.
    const std::vector<std::vector<std::string>> commands = {
        {"listen", "--udp", port},
        {"sim", "--udp", port},
        {"send", "--udp", port, "--to", "127.0.0.1:6000", kFrame},
    };
    for (const auto& args : commands) {
        const clitest::Run run = runTool(args);
        EXPECT_EQ(run.status, 2) << args[0];
        // Compared whole, not in part. With port 40000 the first command must print "mutual
        // listen: cannot open UDP port 40000: port 40000 is already in use" and a line feed.
        EXPECT_EQ(run.err,
                  "mutual " + args[0] + ": cannot open UDP port " + port + ": port " + port + " is already in use\n");
        // Checked after each command because all three share one folder, and the message tells
        // which of them made the log.
        EXPECT_FALSE(std::filesystem::exists("kivLog")) << args[0];
    }
}

TEST(HelpTest, ShowsTheSubcommandsWithStatusZero) {
    // Help that was asked for goes to stdout with status 0, whereas a call without a subcommand is
    // an error with status 2.
    const clitest::Run run = runTool({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* command : {"send", "listen", "sim", "demo", "log"}) {
        EXPECT_NE(run.out.find(command), std::string::npos) << command;
    }
    // The help option has to win over the missing target and frame, which end a plain send with
    // status 2.
    const clitest::Run send = runTool({"send", "--help"});
    EXPECT_EQ(send.status, 0);
    EXPECT_NE(send.out.find("--retries"), std::string::npos);
}

}  // namespace
