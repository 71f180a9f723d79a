// How the tool ends: SIGINT, SIGTERM and SIGHUP sent to a real child end
// every subcommand through the same path (the engine and its log closed, the
// log not empty, a summary on stderr, status 128 + the signal); a stdout
// whose reader has gone ends it with 141; listen ends with 1 when its serial
// line hangs up; a serial line is used by one program at a time.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "tool_process.h"

namespace {

using clitest::Background;
using clitest::runTool;
using Args = std::vector<std::string>;

const std::string kFrame = "0C 01 02 00 00 00 07 03 01 00 00 00";

std::uintmax_t logBytes(const std::string& folder) {
    // With an error code a missing folder gives an empty range instead of an exception. The total
    // is then 0, and the callers' check for more than 0 fails as an ordinary expectation.
    std::error_code error;
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        bytes += entry.file_size(error);
    }
    return bytes;
}

struct Ending {
    const char* name;
    int signal;
    int status;
    const char* says;
};

// GoogleTest finds this overload by the parameter's type and uses it when it prints a case;
// without it the struct would be shown as raw bytes.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

// Each status is 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
// 143, SIGHUP is 1 and gives 129.
const Ending kEndings[] = {
    {"Interrupt", SIGINT, 130, "interrupted by SIGINT"},
    {"Terminate", SIGTERM, 143, "interrupted by SIGTERM"},
    {"HangUp", SIGHUP, 129, "interrupted by SIGHUP"},
};

class SignalTest : public testing::TestWithParam<Ending> {
protected:
    mutual::test::TempDir folder;
};

TEST_P(SignalTest, SendInTheMiddleOfItsResendsClosesTheLogAndSaysHowFarItGot) {
    // Port 0 lets the system choose a free port, which simPort then reads from the sim's output.
    // Dropping all requests keeps the sender resending until the signal comes.
    Background sim("", {"sim", "--udp", "0", "--drop", "100"});
    const int port = clitest::simPort(sim);
    ASSERT_GT(port, 0);
    Background send("", {"send", "--to", "127.0.0.1:" + std::to_string(port), "--retries", "50", "--interval", "0",
                         kFrame});
    // The signal may go out only once resends are under way. With 50 allowed and the second just
    // shown, the sender is still far from giving up by itself.
    ASSERT_TRUE(send.waitForOutput("(resend 2 of 50")) << send.output();
    EXPECT_EQ(send.stop(GetParam().signal), GetParam().status);
    const std::string shown = send.output();
    EXPECT_NE(shown.find(std::string(GetParam().says) + " after "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" sends"), std::string::npos) << shown;
    EXPECT_GT(logBytes("kivLog"), 0u);
}

TEST_P(SignalTest, ListenClosesTheLogAndSaysHowManyFramesItGot) {
    const std::string port = std::to_string(mutual::test::freeUdpPort());
    Background listen("", {"listen", "--udp", port});
    ASSERT_TRUE(listen.waitForOutput("Ctrl+C ends")) << listen.output();
    ASSERT_EQ(runTool({"send", "--to", "127.0.0.1:" + port, kFrame}).status, 0);
    // The sender's status 0 proves that the answer arrived, not that the listener has already
    // printed it. Waiting for its own line keeps the signal from overtaking the count of 1 frame
    // expected below.
    ASSERT_TRUE(listen.waitForOutput("(acknowledgement)")) << listen.output();
    EXPECT_EQ(listen.stop(GetParam().signal), GetParam().status);
    EXPECT_NE(listen.output().find(std::string(GetParam().says) + " after 1 frame"), std::string::npos)
        << listen.output();
    EXPECT_GT(logBytes("kivLog"), 0u);
}

TEST_P(SignalTest, SimAndDemoEndTheSameWay) {
    Background sim("", {"sim", "--udp", "0"});
    ASSERT_GT(clitest::simPort(sim), 0);
    EXPECT_EQ(sim.stop(GetParam().signal), GetParam().status);
    EXPECT_NE(sim.output().find(std::string(GetParam().says) + " after 0 frames"), std::string::npos) << sim.output();

    Background demo("", {"demo"});
    // Waits for the first numbered step, so that the signal reaches a demo that is already
    // running.
    ASSERT_TRUE(demo.waitForOutput("1. ")) << demo.output();
    EXPECT_EQ(demo.stop(GetParam().signal), GetParam().status);
    EXPECT_NE(demo.output().find(GetParam().says), std::string::npos) << demo.output();
    EXPECT_GT(logBytes("kivLog"), 0u);
}

// The names become the last part of each test's name, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tool, SignalTest, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST(ClosedOutputTest, AWriteToAPipeWithoutReaderEndsTheToolWith141) {
    mutual::test::TempDir folder;
    Background sim("", {"sim", "--udp", "0", "--drop", "100"});
    const int port = clitest::simPort(sim);
    // The sim answers nothing, so the sender keeps having resends to report and must write to the
    // pipe that nobody reads. 141 is 128 plus 13, the number of SIGPIPE.
    const clitest::Run run = clitest::runToolIntoClosedPipe(
        {"send", "--to", "127.0.0.1:" + std::to_string(port), "--retries", "200", "--interval", "1", kFrame}, 30);
    EXPECT_EQ(run.status, 141) << run.err;
    EXPECT_GT(logBytes("kivLog"), 0u);
}

TEST(SerialLineTest, ListenEndsWithOneWhenItsLineHangsUp) {
    mutual::test::TempDir folder;
    // Held by pointer so that the line can be destroyed in the middle of the test, while the
    // listener still has it open.
    auto pair = std::make_unique<clitest::PtyPair>();
    ASSERT_TRUE(pair->ready());
    Background listen("", {"listen", "--serial", pair->end(0)});
    ASSERT_TRUE(listen.waitForOutput("Ctrl+C ends")) << listen.output();
    pair.reset();  // socat ends, and with it both ends of the line
    EXPECT_EQ(listen.wait(20000), 1) << listen.output();
    EXPECT_NE(listen.output().find("hung up"), std::string::npos) << listen.output();
}

TEST(SerialLineTest, ASecondProgramCannotOpenALineInUse) {
    mutual::test::TempDir folder;
    clitest::PtyPair pair;
    ASSERT_TRUE(pair.ready());
    for (const Args& first : {Args{"listen", "--serial", pair.end(0)}, Args{"sim", "--serial", pair.end(0)}}) {
        // Lives for one round of the outer loop. The next round opens the same end of the line, so
        // this holder has to be gone by then.
        Background holder("", first);
        // The second program may start only after the first has the line open, and the two
        // subcommands announce that in different words.
        ASSERT_TRUE(holder.waitForOutput(first[0] == "sim" ? "on serial line" : "Ctrl+C ends")) << holder.output();
        for (const Args& second : {Args{"listen", "--serial", pair.end(0), "--count", "1"},
                                   Args{"sim", "--serial", pair.end(0), "--count", "1"}}) {
            const clitest::Run run = runTool(second, 30);
            EXPECT_EQ(run.status, 2) << first[0] << " then " << second[0] << ": " << run.out;
            EXPECT_NE(run.err.find(pair.end(0)), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
