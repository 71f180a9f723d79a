// mutual.exe under Wine takes its arguments as UTF-16 and opens the paths they
// name as UTF-16: a log folder with a Chinese name is made under that name
// whether the system's code page is 936 (GBK) or the locale is UTF-8. Read
// through the ANSI code page, the same argument named another folder
// ("ÈÕÖ¾") or none at all.
//
// The Linux side drives it: MUTUAL_WINE_TOOL names mutual.exe and MUTUAL_WINE
// the loader (scripts/test-stages/50-windows.sh sets both). Wine names the
// folder on disk in the locale's own encoding, which is what is checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

class ToolPaths : public ::testing::TestWithParam<Locale> {};

TEST_P(ToolPaths, ALogFolderWithAChineseNameIsMadeUnderThatName) {
    const char* tool = std::getenv("MUTUAL_WINE_TOOL");
    if (tool == nullptr || *tool == '\0') GTEST_SKIP() << "MUTUAL_WINE_TOOL is not set (the Windows stage sets it)";
    const char* loader = std::getenv("MUTUAL_WINE");
    const Locale& locale = GetParam();
    TempDir dir;
    const std::filesystem::path work = std::filesystem::current_path();

    std::vector<std::string> environment = {std::string("LANG=") + locale.name, std::string("LC_ALL=") + locale.name};
    if (locale.charmap != nullptr) {
        // The locale of code page 936, made for this run (Debian generates none by default).
        const std::string locales = (work / "locales").string();
        std::filesystem::create_directories(locales);
        ChildProcess make("localedef", {"-i", "zh_CN", "-f", locale.charmap, locales + "/" + locale.name});
        ASSERT_TRUE(make.wait(kToolTimeoutMs));
        ASSERT_TRUE(std::filesystem::exists(locales + "/" + locale.name)) << "localedef made no " << locale.name;
        environment.push_back("LOCPATH=" + locales);
    }
    std::vector<std::string> arguments = environment;
    arguments.push_back(loader != nullptr && *loader != '\0' ? loader : "wine");
    for (const char* word : {tool, "send", "--to", "127.0.0.1:9", "--retries", "0", "--log-dir"}) {
        arguments.push_back(word);
    }
    arguments.push_back(*locale.folderName);
    for (const char* byte : {"08", "00", "01", "00", "00", "00", "07", "00"}) arguments.push_back(byte);

    ChildProcess send("env", arguments, (work / "out.txt").string(), (work / "err.txt").string(), work.string());
    ASSERT_TRUE(send.wait(kToolTimeoutMs));
    const std::filesystem::path folder = work / *locale.folderName;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "kivLog")) << "no kivLog in the folder named as asked";
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
        if (entry.is_directory() && entry.path().filename() != "locales") made.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(made, std::vector<std::string>{*locale.folderName}) << "one folder, under the name given";
}

INSTANTIATE_TEST_SUITE_P(Locales, ToolPaths,
                         ::testing::Values(Locale{"C.UTF-8", nullptr, &kUtf8Name},
                                           Locale{"zh_CN.GBK", "GBK", &kGbkName}),
                         [](const ::testing::TestParamInfo<Locale>& info) {
                             return std::string(info.param.charmap == nullptr ? "Utf8" : "CodePage936");
                         });

}  // namespace
}  // namespace mutual::test
