// mutual demo needs no hardware: it shows every kind of outcome and says
// where the daily logs went.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kit/temp_dir.h"
#include "tool_process.h"

namespace {

using clitest::runTool;

// The path after "Read one with: mutual log ".
std::string logPathShown(const std::string& out) {
    const std::string marker = "Read one with: mutual log ";
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + marker.size();
    // When no newline follows, find gives npos and the length becomes far too large; substr cuts
    // it to what remains, so a path at the very end of the output still comes back whole.
    return out.substr(start, out.find('\n', start) - start);
}

class DemoTest : public testing::Test {
protected:
    // Each test gets its own fixture object and so its own folder. The tests never pass this path
    // to the tool, yet look for kivLog under it, so they rely on the tool running inside it.
    mutual::test::TempDir folder;
};

TEST_F(DemoTest, ShowsAnswersAResendAGiveUpAndTheCustomProtocol) {
    const clitest::Run run = runTool({"demo"});

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("mutual"), std::string::npos) << run.err;
    const std::string& out = run.out;
    EXPECT_EQ(out.find("NOT what this step expects"), std::string::npos) << out;
    EXPECT_NE(out.find("dropped: copy 2 of the first 2"), std::string::npos) << out;
    // The first send counts as send 1, so resend 2 is send 3. With the first two copies dropped,
    // this is the first copy that can be answered.
    EXPECT_NE(out.find("(resend 2 of 3, send 3)"), std::string::npos) << out;
    EXPECT_NE(out.find("answered in"), std::string::npos) << out;
    EXPECT_NE(out.find("after 3 sends"), std::string::npos) << out;
    EXPECT_NE(out.find("host   given up after 2 sends"), std::string::npos) << out;
    EXPECT_NE(out.find("host   from serial"), std::string::npos) << out;
    EXPECT_NE(out.find("| 55 08 00 07 85 00 00 55"), std::string::npos) << out;

    const std::string log = logPathShown(out);
    ASSERT_FALSE(log.empty()) << out;
    EXPECT_TRUE(std::filesystem::exists(log)) << log;
    EXPECT_EQ(std::filesystem::path(log).parent_path(), folder.path() / "kivLog");
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "customLog"));

    // Feeds the printed path back to the tool, so the hint in the demo's output is tried just as a
    // user would follow it.
    const clitest::Run shown = runTool({"log", log});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("日志开始"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("打开串口成功"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("  to 127.000.000.001:"), std::string::npos) << shown.out;
}

TEST_F(DemoTest, LogDirTakesTheLogFolders) {
    const clitest::Run run = runTool({"demo", "--log-dir", "logs"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(std::filesystem::path(logPathShown(run.out)).parent_path(), folder.path() / "logs" / "kivLog");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "kivLog"));
}

}  // namespace
