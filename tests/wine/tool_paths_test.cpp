// mutual.exe under Wine takes its arguments as UTF-16 and opens the paths they
// name as UTF-16: a log folder with a Chinese name is made under that name,
// and a log file with one is read, whether the system's code page is 936
// (GBK) or the locale is UTF-8. Read
// through the ANSI code page, the same argument named another folder
// ("ÈÕÖ¾") or none at all.
//
// The Linux side drives it: MUTUAL_WINE_TOOL names mutual.exe and MUTUAL_WINE
// the loader (scripts/test-stages/50-windows.sh sets both). Wine names the
// folder on disk in the locale's own encoding, which is what is checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace mutual::test {
namespace {

constexpr int kToolTimeoutMs = 120000;

// "日志" ("log") in each encoding.
const std::string kUtf8Name = "\xE6\x97\xA5\xE5\xBF\x97";
const std::string kGbkName = "\xC8\xD5\xD6\xBE";

struct Locale {
    const char* name;      // LANG and LC_ALL
    const char* charmap;   // for localedef, or null for a locale the C library always has
    const std::string* folderName;  // the argument, and the folder's name on disk
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const Locale& locale) { return out << locale.name; }

class ToolPaths : public ::testing::TestWithParam<Locale> {
protected:
    // env LANG=... [LOCPATH=...] wine mutual.exe, in the test's own folder.
    void SetUp() override {
        const char* tool = std::getenv("MUTUAL_WINE_TOOL");
        if (tool == nullptr || *tool == '\0') GTEST_SKIP() << "MUTUAL_WINE_TOOL is not set (the Windows stage sets it)";
        const char* loader = std::getenv("MUTUAL_WINE");
        const Locale& locale = GetParam();
        work = std::filesystem::current_path();
        command = {std::string("LANG=") + locale.name, std::string("LC_ALL=") + locale.name};
        if (locale.charmap != nullptr) {
            // The locale of code page 936, made for this run (Debian generates none by default).
            const std::string locales = (work / "locales").string();
            std::filesystem::create_directories(locales);
            ChildProcess make("localedef", {"-i", "zh_CN", "-f", locale.charmap, locales + "/" + locale.name});
            ASSERT_TRUE(make.wait(kToolTimeoutMs));
            ASSERT_TRUE(std::filesystem::exists(locales + "/" + locale.name)) << "localedef made no " << locale.name;
            command.push_back("LOCPATH=" + locales);
        }
        command.push_back(loader != nullptr && *loader != '\0' ? loader : "wine");
        command.push_back(tool);
    }

    // Runs the tool with these arguments; its output in out.txt and err.txt.
    void run(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = command;
        all.insert(all.end(), arguments.begin(), arguments.end());
        ChildProcess tool("env", all, (work / "out.txt").string(), (work / "err.txt").string(), work.string());
        ASSERT_TRUE(tool.wait(kToolTimeoutMs));
        status = tool.exitStatus();
    }

    std::string read(const char* name) const {
        std::ifstream in(work / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir dir;
    std::filesystem::path work;
    std::vector<std::string> command;
    int status = -1;
};

TEST_P(ToolPaths, ALogFolderWithAChineseNameIsMadeUnderThatName) {
    const std::string& name = *GetParam().folderName;
    run({"send", "--to", "127.0.0.1:9", "--retries", "0", "--log-dir", name, "08", "00", "01", "00", "00", "00", "07",
         "00"});
    EXPECT_TRUE(std::filesystem::is_directory(work / name / "kivLog")) << "no kivLog in the folder named as asked";
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
        if (entry.is_directory() && entry.path().filename() != "locales") made.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(made, std::vector<std::string>{name}) << "one folder, under the name given";
}

TEST_P(ToolPaths, ALogFileWithAChineseNameIsRead) {
    const std::string name = *GetParam().folderName + ".log";
    std::ofstream(work / name, std::ios::binary) << "2026-12-25 10:00:00 a line of the log\r\n";
    run({"log", name});
    EXPECT_EQ(status, 0) << read("err.txt");
    EXPECT_NE(read("out.txt").find("a line of the log"), std::string::npos) << read("err.txt");
}

INSTANTIATE_TEST_SUITE_P(Locales, ToolPaths,
                         ::testing::Values(Locale{"C.UTF-8", nullptr, &kUtf8Name},
                                           Locale{"zh_CN.GBK", "GBK", &kGbkName}),
                         [](const ::testing::TestParamInfo<Locale>& info) {
                             return std::string(info.param.charmap == nullptr ? "Utf8" : "CodePage936");
                         });

}  // namespace
}  // namespace mutual::test
