// mutual log prints the code-page-936 log files in UTF-8, with plain line
// ends.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/gbk.h"
#include "kit/temp_dir.h"
#include "daily_log_file.h"
#include "tool_process.h"

namespace {

using clitest::runTool;

// Binary mode matters on both counts: line ends stay as given, and bytes that are no valid UTF-8
// go through unchanged. The unnamed stream closes at the end of the statement, so the whole file
// is written before the tool is run on it.
void writeBytes(const char* name, const std::string& bytes) { std::ofstream(name, std::ios::binary) << bytes; }

class LogTest : public testing::Test {
protected:
    mutual::test::TempDir folder;
};

TEST_F(LogTest, PrintsTheGbkTextsAsUtf8WithoutCarriageReturns) {
    const std::string utf8 =
        "\n\n-----日志开始 2024-03-03 10:00:00 -----\n"
        "2024-03-03 10:00:01 打开udp成功\n"
        "2024-03-03 10:00:02 from 192.168.001.020:00900：terAddr 001.002., length 012, cmdType 07, pos 3, state 1\n"
        "2024-03-03 10:00:03 关闭日志\n";
    std::string crlf;
    // Works on the bytes after the conversion. This cannot split a character, since the second
    // byte of a GBK pair is 0x40 or above and so is never a line feed.
    for (char c : mutual::test::utf8ToGbk(utf8)) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    writeBytes("m2024-03-03.log", crlf);

    const clitest::Run run = runTool({"log", "m2024-03-03.log"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, utf8);
    EXPECT_EQ(run.err, "");
}

TEST_F(LogTest, AByteThatIsNotGbkShowsAsAReplacementCharacter) {
    // The literal is in two pieces because a hex escape takes in every hex digit that follows, and
    // b is one. 0xFF starts no GBK character, so it alone becomes EF BF BD, which is U+FFFD in
    // UTF-8, and the b after it must survive.
    writeBytes("odd.log",
               "a\xFF"
               "b\n");
    const clitest::Run run = runTool({"log", "odd.log"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "a\xEF\xBF\xBD"
              "b\n");
}

TEST_F(LogTest, SeveralFilesArePrintedInOrder) {
    writeBytes("one.log", "first\r\n");
    writeBytes("two.log", mutual::test::utf8ToGbk("第二\r\n"));
    const clitest::Run run = runTool({"log", "one.log", "two.log"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "first\n第二\n");
}

TEST_F(LogTest, AMissingFileAmongOthersPrintsNothing) {
    writeBytes("one.log", "first\r\n");
    // The readable file comes first on purpose: empty output shows that the tool finds the missing
    // file before it prints anything.
    const clitest::Run run = runTool({"log", "one.log", "gone.log"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "mutual log: cannot read log file gone.log: No such file or directory\n");
}

TEST_F(LogTest, ADashReadsStandardInput) {
    const clitest::Run run =
        clitest::runToolWithInput({"log", "-"}, mutual::test::utf8ToGbk("2024-03-03 10:00:01 打开udp成功\r\n"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "2024-03-03 10:00:01 打开udp成功\n");
}

// --follow prints the lines written to the day's file from then on, as
// UTF-8, a line only once it has ended.
TEST_F(LogTest, FollowPrintsTheDaysNewLinesAsUtf8) {
    std::filesystem::create_directory("kivLog");
    const std::string today = cli::todaysLogFile("kivLog");
    writeBytes(today.c_str(), "before\r\n");
    clitest::Background follow("", {"log", "--follow", "kivLog"});
    // Appending has to wait for this message. A line written earlier could count as old content
    // and would then not be printed.
    ASSERT_TRUE(follow.waitForOutput("following")) << follow.output();
    {
        // Ends one line and leaves a second one open, which the next append completes.
        std::ofstream out(today, std::ios::binary | std::ios::app);
        out << mutual::test::utf8ToGbk("2024-03-03 10:00:02 关闭日志\r\nhalf a li") << std::flush;
    }
    ASSERT_TRUE(follow.waitForOutput("关闭日志")) << follow.output();
    std::ofstream(today, std::ios::binary | std::ios::app) << "ne\r\n" << std::flush;
    // The text matches only if both pieces come out joined as one line.
    ASSERT_TRUE(follow.waitForOutput("half a line\n")) << follow.output();
    EXPECT_EQ(follow.output().find("before"), std::string::npos) << "lines written before it started";
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(follow.stop(SIGINT), 130);
}

}  // namespace
