// CLog on real files in a temporary working directory, with a clock that the
// tests move across midnight and months.
#include "mutual/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "kit/gbk.h"
#include "kit/log_files.h"
#include "kit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mutual::LocalTime;
using mutual::test::fakeLogClock;
using mutual::test::fakeLogTime;
using mutual::test::gbkToUtf8;
using mutual::test::logFileText;
using mutual::test::logHeader;
using mutual::test::readFile;
using mutual::test::utf8ToGbk;

// The blank lines that open a header.
const std::string kBlankLines = "\r\n\r\n\r\n\r\n\r\n";

// The tests rely on the fixture's starting state: a log on folder logs with prefix m, and a fake
// clock at 2024-03-03 10:20:30. A test moves time by assigning to fakeLogTime.
class LogTest : public ::testing::Test, protected mutual::test::FakeClockLog {};

TEST_F(LogTest, WritesHeaderLinesAndClosingLineWithCrLf) {
    ASSERT_TRUE(log.open());
    EXPECT_TRUE(log.isOpen());
    log.writeLog(utf8ToGbk("发送 ok").c_str());
    // Moving the clock between writes shows that the time is read again for each line: the first
    // keeps second 30, while the second and the closing line carry 31.
    fakeLogTime.second = 31;
    log.writeLog("second line");
    log.close();
    EXPECT_FALSE(log.isOpen());

    std::string raw = readFile("logs/m2024-03-03.log");
    EXPECT_EQ(gbkToUtf8(raw), logHeader("2024-03-03 10:20:30") +
                                  "2024-03-03 10:20:30 发送 ok\r\n"
                                  "2024-03-03 10:20:31 second line\r\n"
                                  "2024-03-03 10:20:31 关闭日志\r\n");
    // The scan runs on the raw GBK bytes. The second byte of a GBK character is never below 0x40,
    // so a 0x0A found here is a real line feed and not half of a character.
    for (std::size_t at = raw.find('\n'); at != std::string::npos; at = raw.find('\n', at + 1)) {
        // Without this check, a line feed at byte 0 would make at - 1 wrap round and index far
        // outside the string.
        ASSERT_GT(at, 0u);
        EXPECT_EQ(raw[at - 1], '\r') << "bare line feed at byte " << at;
    }
}

TEST_F(LogTest, OpenInAMissingFolderFailsAndCreatesNothing) {
    log.setPath("absent");
    EXPECT_FALSE(log.open());
    EXPECT_FALSE(log.isOpen());
    // With no file open, both write forms and close must do nothing visible, even with a null
    // buffer of length 0.
    log.writeLog("dropped");
    log.writeLog("label", nullptr, 0);
    log.close();
    EXPECT_FALSE(fs::exists("absent"));
    EXPECT_TRUE(fs::is_empty("logs"));
}

TEST_F(LogTest, ReopeningTodaysFileAppendsANewHeader) {
    ASSERT_TRUE(log.open());
    log.writeLog("first");
    log.close();
    // A different hour, and later a different minute, gives each of the three headers its own
    // stamp, so the expected text shows which open wrote which.
    fakeLogTime.hour = 11;
    ASSERT_TRUE(log.open());
    fakeLogTime.minute = 21;
    ASSERT_TRUE(log.open());  // an open file is reopened without a closing line
    log.close();
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"), logHeader("2024-03-03 10:20:30") +
                                                    "2024-03-03 10:20:30 first\r\n"
                                                    "2024-03-03 10:20:30 关闭日志\r\n" +
                                                    logHeader("2024-03-03 11:20:30") + logHeader("2024-03-03 11:21:30") +
                                                    "2024-03-03 11:21:30 关闭日志\r\n");
}

// A length of zero or below yields the label and colon with no bytes after them. The address form
// puts ip:port in brackets between label and colon.
TEST_F(LogTest, ByteFormsUseAFullWidthColonAndSpacedHex) {
    unsigned char bytes[] = {0x01, 0xAB, 0x00, 0xFF};
    unsigned char ipBytes[] = {192, 168, 1, 7};
    int ip;
    std::memcpy(&ip, ipBytes, sizeof ip);  // network order: first octet first in memory
    // The high byte comes first: 0x13 * 256 + 0x88 = 19 * 256 + 136 = 5000.
    unsigned char portBytes[] = {0x13, 0x88};
    unsigned short port;
    std::memcpy(&port, portBytes, sizeof port);  // 5000 in network order

    ASSERT_TRUE(log.open());
    log.writeLog("none", bytes, 0);
    log.writeLog("two", bytes, 2);
    log.writeLog("negative", bytes, -3);
    log.writeLog("four", bytes, 4);
    log.writeLog("addr", ip, port, bytes, 1);
    unsigned char broadcastBytes[] = {10, 1, 2, 255};  // a negative int on a little-endian host
    std::memcpy(&ip, broadcastBytes, sizeof ip);
    // 0xFFFF reads the same in either byte order, so 65535 is expected on any host.
    log.writeLog("addr", ip, 0xFFFF, bytes, 0);
    log.writeLog("addr", 0, 0, bytes, 0);
    log.close();

    std::string stamp = "2024-03-03 10:20:30 ";
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"),
              logHeader("2024-03-03 10:20:30") + stamp + "none：\r\n" + stamp + "two： 01 AB\r\n" + stamp +
                  "negative：\r\n" + stamp + "four： 01 AB 00 FF\r\n" + stamp + "addr(192.168.1.7:5000)： 01\r\n" +
                  stamp + "addr(10.1.2.255:65535)：\r\n" + stamp + "addr(0.0.0.0:0)：\r\n" + stamp + "关闭日志\r\n");
}

TEST(LogBytes, BytesToStringPutsASpaceBeforeEveryByte) {
    // The log is never opened, because the conversion needs no file.
    CLog log("unused", "m");
    unsigned char bytes[] = {0x01, 0xAB, 0x0F, 0xF0};
    EXPECT_EQ(log.bytesToString(bytes, 2), " 01 AB");
    EXPECT_EQ(log.bytesToString(bytes, 4), " 01 AB 0F F0");
    EXPECT_EQ(log.bytesToString(bytes, 0), "");
    EXPECT_EQ(log.bytesToString(bytes, -1), "");
}

// Neither the three write forms nor close add a line while the log is disabled, so the file ends
// after its header.
TEST_F(LogTest, DisabledLogWritesOnlyItsHeader) {
    log.enabled = false;
    ASSERT_TRUE(log.open());  // the header is written whatever enabled holds
    log.writeLog("text");
    unsigned char byte = 0x42;
    log.writeLog("label", &byte, 1);
    log.writeLog("label", 1, 2, &byte, 1);
    log.close();
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"), logHeader("2024-03-03 10:20:30"));
}

// The date is checked on writing, so "after" itself goes to the new file. The closing line follows
// it there and the old file ends without one. 2024 is a leap year, so the day after 28 February is
// the 29th.
TEST_F(LogTest, FirstWriteAfterMidnightStartsTheNextFileWithoutHeader) {
    fakeLogTime = {2024, 2, 28, 23, 59, 59};
    ASSERT_TRUE(log.open());
    log.writeLog("before");
    fakeLogTime = {2024, 2, 29, 0, 0, 1};
    log.writeLog("after");
    log.close();
    EXPECT_EQ(logFileText("logs/m2024-02-28.log"), logHeader("2024-02-28 23:59:59") + "2024-02-28 23:59:59 before\r\n");
    EXPECT_EQ(logFileText("logs/m2024-02-29.log"), "2024-02-29 00:00:01 after\r\n2024-02-29 00:00:01 关闭日志\r\n");
}

// The whole date decides, so the same day number in another month or year
// is another file.
TEST_F(LogTest, SameDayNumberInAnotherMonthOrYearChangesFile) {
    ASSERT_TRUE(log.open());
    // From 3 March to 3 April, then to 3 April a year later: the day number stays 3 throughout, so
    // comparing days alone would put all the text in the first file.
    fakeLogTime = {2024, 4, 3, 9, 0, 0};
    log.writeLog("a month later");
    fakeLogTime = {2025, 4, 3, 9, 0, 0};
    log.writeLog("a year later");
    log.close();
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"), logHeader("2024-03-03 10:20:30"));
    EXPECT_EQ(logFileText("logs/m2024-04-03.log"), "2024-04-03 09:00:00 a month later\r\n");
    EXPECT_EQ(logFileText("logs/m2025-04-03.log"), "2025-04-03 09:00:00 a year later\r\n2025-04-03 09:00:00 关闭日志\r\n");
}

TEST_F(LogTest, TextsAreWrittenAsDataNotAsFormats) {
    ASSERT_TRUE(log.open());
    log.writeLog("100% %s %d %n %%");
    // 0x25 is the code of the percent sign, yet it must appear as the hex digits 25, while the
    // label's own percent signs stay as they are.
    unsigned char byte = 0x25;
    log.writeLog("%s%n", &byte, 1);
    log.close();
    std::string stamp = "2024-03-03 10:20:30 ";
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"), logHeader("2024-03-03 10:20:30") + stamp + "100% %s %d %n %%\r\n" + stamp +
                                                    "%s%n： 25\r\n" + stamp + "关闭日志\r\n");
}

TEST_F(LogTest, FolderAndPrefixAreUsedAsGiven) {
    fs::create_directories("a%sb/inner");
    // Both names hold format specifiers. If either were passed through a formatting call, the file
    // would not be found under the literal path checked below.
    CLog other("a%sb/inner", "p%d-");
    other.setClock(fakeLogClock);
    ASSERT_TRUE(other.open());
    other.close();
    EXPECT_EQ(logFileText("a%sb/inner/p%d-2024-03-03.log"),
              logHeader("2024-03-03 10:20:30") + "2024-03-03 10:20:30 关闭日志\r\n");
}

TEST_F(LogTest, NewFolderTakesEffectAtTheNextChangeOfDay) {
    // The folder has to exist beforehand, since opening a log does not create it.
    fs::create_directory("other");
    ASSERT_TRUE(log.open());
    // The file already open stays in use: the next line still lands in logs, and the new folder
    // counts from the first write on day 4.
    log.setPath("other");
    log.writeLog("still old folder");
    fakeLogTime.day = 4;
    log.writeLog("new folder");
    log.close();
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"),
              logHeader("2024-03-03 10:20:30") + "2024-03-03 10:20:30 still old folder\r\n");
    EXPECT_EQ(logFileText("other/m2024-03-04.log"), "2024-03-04 10:20:30 new folder\r\n2024-03-04 10:20:30 关闭日志\r\n");
    EXPECT_FALSE(fs::exists("logs/m2024-03-04.log"));
}

TEST_F(LogTest, NewFolderTakesEffectAtTheNextOpen) {
    fs::create_directory("other");
    ASSERT_TRUE(log.open());
    log.setPath("other");
    // Opening again without close moves to the new folder at once, even on the same day. The old
    // file gets no closing line and keeps just its header.
    ASSERT_TRUE(log.open());
    log.close();
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"), logHeader("2024-03-03 10:20:30"));
    EXPECT_EQ(logFileText("other/m2024-03-03.log"), logHeader("2024-03-03 10:20:30") + "2024-03-03 10:20:30 关闭日志\r\n");
}

// Until the next open or the owner's next pass (see reliability/log_test.cpp).
TEST_F(LogTest, AChangeOfDayThatCannotOpenLeavesTheLogWithoutFile) {
    ASSERT_TRUE(log.open());
    log.setPath("absent");
    fakeLogTime.day = 4;
    // This write notices the new day and tries to open a file in the missing folder. The failure
    // costs the line and leaves the log closed, so the next write is lost as well.
    log.writeLog("dropped");
    EXPECT_FALSE(log.isOpen());
    log.writeLog("ignored");
    log.close();
    EXPECT_EQ(log.linesLost(), 3u) << "both lines and the closing line";

    log.setPath("logs");
    // An explicit open writes a header even on a new day, unlike the file change made by a write.
    // That is why the file for 4 March starts with one here.
    ASSERT_TRUE(log.open());
    log.writeLog("resumed");
    log.close();
    EXPECT_EQ(logFileText("logs/m2024-03-03.log"), logHeader("2024-03-03 10:20:30"));
    EXPECT_EQ(logFileText("logs/m2024-03-04.log"),
              logHeader("2024-03-04 10:20:30") + "2024-03-04 10:20:30 resumed\r\n" + "2024-03-04 10:20:30 关闭日志\r\n");
    EXPECT_FALSE(fs::exists("absent"));
}

TEST_F(LogTest, DestructorClosesWithTheClosingLine) {
    {
        // The prefix d keeps this file apart from the fixture's own log. Leaving the scope without
        // calling close makes the destructor write the closing line.
        CLog scoped("logs", "d");
        scoped.setClock(fakeLogClock);
        ASSERT_TRUE(scoped.open());
    }
    EXPECT_EQ(logFileText("logs/d2024-03-03.log"), logHeader("2024-03-03 10:20:30") + "2024-03-03 10:20:30 关闭日志\r\n");
}

TEST(LogClock, WithoutAClockTheFileIsNamedByTodaysLocalDate) {
    mutual::test::TempDir folder;
    // The log uses a relative path and needs its folder to be there before it opens.
    fs::create_directory("logs");
    auto today = [] {
        std::time_t now = std::time(nullptr);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&now));
        return std::string(text);
    };
    // The date is taken before and after the log is used, because midnight may pass in between.
    // Either name is then accepted, and the text is read from whichever file exists.
    std::string before = today();
    CLog log("logs", "m");
    ASSERT_TRUE(log.open());
    log.close();
    std::string after = today();
    bool named = fs::exists("logs/m" + before + ".log") || fs::exists("logs/m" + after + ".log");
    EXPECT_TRUE(named);
    std::string text =
        gbkToUtf8(readFile("logs/m" + (fs::exists("logs/m" + before + ".log") ? before : after) + ".log"));
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix. The stamp after it comes from the real clock and is left unchecked.
    EXPECT_EQ(text.rfind(kBlankLines + "-----日志开始 ", 0), 0u) << text;
}

}  // namespace
