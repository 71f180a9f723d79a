// CLog when its file is slow to appear or misbehaves: lines reach the file on
// the owner's pass, every line that never reached it is counted, a folder
// made later is picked up, and a daily file keeps to its largest size. Real
// files in a temporary working directory; the full disk and the file-size
// limit are POSIX devices and limits, skipped on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kit/file_faults.h"
#include "kit/gbk.h"
#include "kit/log_files.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "kit/wine.h"
#include "mutual/log.h"

namespace {

namespace fs = std::filesystem;
using mutual::LocalTime;
using mutual::test::fakeLogClock;
using mutual::test::fakeLogTime;
using mutual::test::logFileText;
using mutual::test::readFile;
using mutual::test::utf8ToGbk;

// The day in the name comes from the fake clock, so this path holds only while fakeLogTime stands
// at 3 March 2024. Tests that move the day spell out the new name themselves.
const std::string kToday = "logs/m2024-03-03.log";
const std::string kStamp = "2024-03-03 10:20:30";
// Kept in UTF-8 like the other expected texts. These four characters take 12 bytes here but 8 in
// code page 936, so sizes must come from lineBytes and not from size().
const std::string kClosing = "关闭日志";

std::string header(const std::string& stamp = kStamp) { return mutual::test::logHeader(stamp); }
// A line costs 22 bytes besides its text: 19 for the stamp, one space and two for CR LF.
std::string line(const std::string& text, const std::string& stamp = kStamp) { return stamp + " " + text + "\r\n"; }
// Sizes on the file, in code-page-936 bytes.
std::uint64_t headerBytes() { return utf8ToGbk(header()).size(); }
std::uint64_t lineBytes(const std::string& text) { return utf8ToGbk(line(text)).size(); }

// Whole lines of a file that carry a time stamp; a cut-off last line is not one.
int stampedLines(const std::string& text) {
    int count = 0;
    // Each round needs a CR LF at or after start, so a tail without one ends the loop uncounted.
    // Stepping by 2 puts start on the first byte of the next line.
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        // The stamp must open the line. The file-size-limit test depends on this: its total has no
        // place for the header, which carries a stamp too.
        if (text.compare(start, 5, "2024-") == 0) ++count;
    }
    return count;
}

// The five-digit field keeps the text at 55 characters for any i from 0 to 99999, which fits the
// buffer with its terminator. Each such line therefore takes 77 bytes on the file, and the tests'
// volumes follow from that.
std::string numbered(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "frame %05d from(127.0.0.1:6000) length 012, cmdType 05", i);
    return text;
}

// FakeClockLog supplies the log member that the tests drive; it writes under "logs" with the
// prefix "m".
class LogReliabilityTest : public ::testing::Test, protected mutual::test::FakeClockLog {};

TEST_F(LogReliabilityTest, FlushShowsTheLinesToAnotherReaderWhileTheLogStaysOpen) {
    ASSERT_TRUE(log.open());
    log.writeLog("first");
    log.flush();
    EXPECT_EQ(logFileText(kToday), header() + line("first"));
    log.writeLog("second");
    log.writeLog("third");
    log.flush();
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(logFileText(kToday), header() + line("first") + line("second") + line("third"));
    log.close();
    // Only close() adds the closing line. The comparisons made after a flush alone must therefore
    // leave it out.
    EXPECT_EQ(logFileText(kToday), header() + line("first") + line("second") + line("third") + line(kClosing));
    EXPECT_EQ(log.linesLost(), 0u);
}

// Far more than one buffer between two passes: every line arrives once, in
// order, whatever the buffer boundaries cut.
TEST_F(LogReliabilityTest, ABurstLargerThanTheBufferArrivesWholeAndInOrder) {
    constexpr int kLines = 5000;  // about 400 KiB
    ASSERT_TRUE(log.open());
    std::string expected = header();
    for (int i = 0; i < kLines; ++i) {
        log.writeLog(numbered(i).c_str());
        expected += line(numbered(i));
    }
    log.flush();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of some 385,000
    // bytes each.
    EXPECT_TRUE(logFileText(kToday) == expected) << "the file differs from the lines written";
    EXPECT_EQ(log.linesLost(), 0u);
}

TEST_F(LogReliabilityTest, FlushWithNothingNewLeavesTheFileAsItIs) {
    log.flush();  // never opened: no file, nothing counted
    EXPECT_TRUE(fs::is_empty("logs"));
    ASSERT_TRUE(log.open());
    log.writeLog("only line");
    log.flush();
    const std::string written = readFile(kToday);
    const auto size = fs::file_size(kToday);
    // Size and content must both survive repeated passes: a flush may neither write old lines a
    // second time nor add a stamp of its own.
    for (int pass = 0; pass < 3; ++pass) log.flush();
    EXPECT_EQ(fs::file_size(kToday), size);
    EXPECT_EQ(readFile(kToday), written);
    log.close();
    const std::string closed = readFile(kToday);
    log.flush();
    log.retryOpen();
    EXPECT_FALSE(log.isOpen()) << "a log closed on purpose is not reopened by a pass";
    EXPECT_EQ(readFile(kToday), closed);
    EXPECT_EQ(log.linesLost(), 0u);
}

// A line counts as lost only if the log was enabled and had been asked to open. Lines written
// before open(), after close() or while enabled is false vanish without being counted.
TEST_F(LogReliabilityTest, OnlyLinesMeantForTheFileCountAsLost) {
    log.writeLog("before open");
    log.retryOpen();
    log.flush();
    EXPECT_TRUE(fs::is_empty("logs")) << "no pass opens a log that was never opened";
    ASSERT_TRUE(log.open());
    log.enabled = false;
    log.writeLog("disabled");
    log.enabled = true;
    log.close();
    log.writeLog("after close");
    log.flush();
    EXPECT_EQ(logFileText(kToday), header() + line(kClosing));
    EXPECT_EQ(log.linesLost(), 0u);

    CLog disabled("absent", "m");  // no folder, but writing is not allowed either
    disabled.enabled = false;
    EXPECT_FALSE(disabled.open());
    disabled.writeLog("not allowed");
    disabled.close();
    EXPECT_EQ(disabled.linesLost(), 0u);
}

// Either call of the owner's pass picks up a folder made while the log runs;
// until then every line, the closing line included, is counted.
TEST_F(LogReliabilityTest, AMissingFolderCountsLostLinesUntilAPassFindsIt) {
    // Pairs a pass with its name for the trace. The lambdas capture nothing, so they convert to
    // plain function pointers.
    struct Pass {
        const char* name;
        void (*run)(CLog&);
    };
    const Pass passes[] = {{"retryOpen", [](CLog& log) { log.retryOpen(); }},
                           {"flush", [](CLog& log) { log.flush(); }}};
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        // The round before leaves the minute at 25. Without this reset the second round could not
        // tell a header stamped at the failed open() from one stamped by the pass.
        fakeLogTime = {2024, 3, 3, 10, 20, 30};
        // Each round needs a folder of its own, or the second would find the one the first has
        // made and its open() would succeed.
        const std::string folder = std::string("later-") + pass.name;
        CLog later(folder.c_str(), "m");
        later.setClock(fakeLogClock);
        EXPECT_FALSE(later.open());
        later.writeLog("lost 1");
        unsigned char byte = 0x42;
        later.writeLog("lost 2", &byte, 1);
        pass.run(later);
        EXPECT_FALSE(later.isOpen());
        EXPECT_FALSE(fs::exists(folder)) << "the folder is never created";
        EXPECT_EQ(later.linesLost(), 2u);

        fs::create_directory(folder);
        later.writeLog("lost 3");  // a line makes no attempt of its own
        EXPECT_EQ(later.linesLost(), 3u);
        // Moves the clock between the failed open() and the pass that succeeds. The header must
        // then carry 10:25:30, the time the file really opened.
        fakeLogTime.minute = 25;
        pass.run(later);
        ASSERT_TRUE(later.isOpen());
        later.writeLog("kept");
        later.flush();
        const std::string stamp = "2024-03-03 10:25:30";
        const std::string file = folder + "/m2024-03-03.log";
        // The three lost lines are not written afterwards: the file starts with its header and the
        // first line that follows the successful pass.
        EXPECT_EQ(logFileText(file), header(stamp) + line("kept", stamp));
        later.close();
        EXPECT_EQ(logFileText(file), header(stamp) + line("kept", stamp) + line(kClosing, stamp));
        EXPECT_EQ(later.linesLost(), 3u);
    }
}

TEST_F(LogReliabilityTest, AChangeOfDayIntoAMissingFolderIsPickedUpByThePass) {
    ASSERT_TRUE(log.open());
    // A new path leaves the open file alone. It takes effect when the first line of the next day
    // makes the log change files, and that line is lost because the folder is missing.
    log.setPath("absent");
    fakeLogTime.day = 4;
    log.writeLog("dropped");
    EXPECT_FALSE(log.isOpen());
    log.flush();
    EXPECT_FALSE(log.isOpen());
    fs::create_directory("absent");
    log.flush();
    ASSERT_TRUE(log.isOpen());
    log.writeLog("resumed");
    log.close();
    const std::string stamp = "2024-03-04 10:20:30";
    // The old day's file ends without a closing line. The new one does get a header, since the
    // pass opened it afresh; a change of day that succeeds at once writes none.
    EXPECT_EQ(logFileText(kToday), header());
    EXPECT_EQ(logFileText("absent/m2024-03-04.log"), header(stamp) + line("resumed", stamp) + line(kClosing, stamp));
    EXPECT_EQ(log.linesLost(), 1u);
}

// The missing folder turns every written line into a lost one, so the counter climbs from 0 to
// 20,000 while the reader polls it. The last value is compared after the join, when neither thread
// is changing it.
TEST_F(LogReliabilityTest, LinesLostIsReadFromAnotherThreadWhileLinesAreWritten) {
    constexpr std::uint64_t kLines = 20000;
    log.setPath("absent");
    EXPECT_FALSE(log.open());
    std::atomic<std::uint64_t> highest{0};
    std::thread reader([&] {
        waiting::waitFor([&] {
            highest = log.linesLost();
            return highest == kLines;
        });
    });
    for (std::uint64_t i = 0; i < kLines; ++i) log.writeLog("no file");
    reader.join();
    EXPECT_EQ(highest.load(), kLines);
}

TEST_F(LogReliabilityTest, ADiskFullCountsTheLostLinesAndTheLogGoesOn) {
    MUTUAL_SKIP_ON_WINDOWS("no /dev/full device to stand for a full disk");
    // The link must exist before open(). Opening /dev/full succeeds and only the writes fail, so
    // the log believes it has a working file.
    ASSERT_TRUE(mutual::test::linkToFullDevice(kToday)) << "cannot link the day's file to /dev/full";
    ASSERT_TRUE(log.open());
    for (int i = 0; i < 5; ++i) log.writeLog(numbered(i).c_str());
    EXPECT_EQ(log.linesLost(), 0u) << "lines wait in the buffer until the pass";
    log.flush();
    // The header could not be written either, but only the five lines are counted.
    EXPECT_EQ(log.linesLost(), 5u);
    EXPECT_TRUE(log.isOpen());
    log.flush();
    EXPECT_EQ(log.linesLost(), 5u) << "nothing new, nothing written, nothing counted";

    constexpr int kBurst = 3000;  // several buffers: written out before the pass
    for (int i = 0; i < kBurst; ++i) log.writeLog(numbered(i).c_str());
    // 3000 lines of 77 bytes make 231,000 bytes, more than the buffer holds, so some writes fail,
    // and are counted, before any flush.
    EXPECT_GT(log.linesLost(), 5u);
    log.flush();
    EXPECT_EQ(log.linesLost(), 5u + kBurst);
    log.close();
    EXPECT_EQ(log.linesLost(), 5u + kBurst + 1) << "the closing line";
}

TEST_F(LogReliabilityTest, AFileSizeLimitCountsTheLostLinesAndNeverKills) {
    MUTUAL_SKIP_ON_WINDOWS("no per-process file-size limit (RLIMIT_FSIZE)");
    constexpr std::uint64_t kLimit = 4096;
    constexpr int kLines = 200;  // about 16 KiB
    constexpr int kLinesPerPass = 10;
    // The limit applies to a whole process, so a child takes it and the test runner stays
    // unlimited. Going over it raises SIGXFSZ, which ends a process by default; the log must
    // survive that and report its count.
    mutual::test::ChildOutcome child = mutual::test::runWithFileSizeLimit(kLimit, [] {
        CLog limited("logs", "m");
        limited.setClock(fakeLogClock);
        if (!limited.open()) return std::string("not opened");
        for (int i = 0; i < kLines; ++i) {
            limited.writeLog(numbered(i).c_str());
            if ((i + 1) % kLinesPerPass == 0) limited.flush();
        }
        limited.close();
        return std::to_string(limited.linesLost());
    });
    ASSERT_TRUE(child.ran) << "cannot start the child";
    ASSERT_TRUE(child.exited) << "the child was ended by signal " << child.signal;
    ASSERT_EQ(child.exitCode, 0) << child.report;
    // A child that could not open its log reports "not opened". stoull then throws, which fails
    // the test.
    const std::uint64_t lost = std::stoull(child.report);
    const std::string text = readFile(kToday);
    EXPECT_LE(text.size(), kLimit);
    const std::uint64_t onFile = static_cast<std::uint64_t>(stampedLines(text));
    const std::uint64_t total = kLines + 1;  // the closing line
    EXPECT_GT(lost, 0u);
    // The limit can cut a line in the middle. stampedLines skips such a fragment, so the log has
    // to count it as lost for the sum to reach 201.
    EXPECT_EQ(lost + onFile, total) << "every line is either whole on the file or counted lost, never both";
}

TEST_F(LogReliabilityTest, TheLargestFileSizeBoundsTheFileAndCountsTheRest) {
    // The 5 spare bytes are too few for a fourth line of 28, so the limit falls inside a line, and
    // that line must be refused whole.
    const std::uint64_t limit = headerBytes() + 3 * lineBytes("line 1") + 5;
    log.setMaxFileBytes(limit);
    ASSERT_TRUE(log.open());
    for (int i = 1; i <= 9; ++i) {
        log.writeLog(("line " + std::to_string(i)).c_str());
        if (i % 3 == 0) log.flush();
        EXPECT_LE(fs::file_size(kToday), limit);
    }
    log.close();
    EXPECT_EQ(logFileText(kToday), header() + line("line 1") + line("line 2") + line("line 3"));
    EXPECT_EQ(log.linesOverLimit(), 7u) << "six lines and the closing line";
    EXPECT_EQ(log.linesLost(), 0u);
}

TEST_F(LogReliabilityTest, TheClosingLineIsWrittenWhenItStillFits) {
    // After "short" exactly 30 bytes remain, the size of the closing line. The long line needs 62
    // and is refused, but that must not shut out a shorter line that comes later.
    log.setMaxFileBytes(headerBytes() + lineBytes("short") + lineBytes(kClosing));
    ASSERT_TRUE(log.open());
    log.writeLog("short");
    log.writeLog("a line longer than the room that is left");
    log.close();
    EXPECT_EQ(logFileText(kToday), header() + line("short") + line(kClosing));
    EXPECT_EQ(fs::file_size(kToday), headerBytes() + lineBytes("short") + lineBytes(kClosing));
    EXPECT_EQ(log.linesOverLimit(), 1u);
}

TEST_F(LogReliabilityTest, AnExistingFileCountsTowardsTheLargestSize) {
    const std::string earlier(1000, 'x');
    std::ofstream(kToday, std::ios::binary) << earlier;
    // The 1000 earlier bytes use up part of the allowance, and "fits" then fills the file to its
    // last byte.
    const std::uint64_t limit = earlier.size() + headerBytes() + lineBytes("fits");
    log.setMaxFileBytes(limit);
    ASSERT_TRUE(log.open());
    log.writeLog("fits");
    log.writeLog("over");
    ASSERT_TRUE(log.open());  // full: the next opening gets no header
    log.writeLog("over");
    log.close();
    EXPECT_EQ(logFileText(kToday), earlier + header() + line("fits"));
    // Two "over" lines and the closing line. The header skipped at the second open() is not
    // counted.
    EXPECT_EQ(log.linesOverLimit(), 3u);
}

// Line feeds inside a text are counted at the size they take on the file:
// two bytes each where the stream writes CR LF.
TEST_F(LogReliabilityTest, LineFeedsInsideTextsCountAtTheirSizeOnTheFile) {
    constexpr std::uint64_t kLimit = 1000;
    constexpr int kLines = 100;
    log.setMaxFileBytes(kLimit);
    ASSERT_TRUE(log.open());
    for (int i = 0; i < kLines; ++i) log.writeLog("a\nb\nc");
    log.close();
    const std::string text = readFile(kToday);
    // On the file the text takes 7 bytes with CR LF inside, so a line is at most 22 + 7 = 29
    // bytes. Less room than that may be left over.
    const std::uint64_t longestLine = lineBytes("a\r\nb\r\nc");
    EXPECT_LE(text.size(), kLimit);
    EXPECT_GT(text.size() + longestLine, kLimit) << "the file is filled up to the last line that fits";
    std::uint64_t onFile = 0;
    // Searches for the stamp anywhere, so the one in the header is found too and is taken off
    // below.
    for (std::size_t at = text.find(kStamp); at != std::string::npos; at = text.find(kStamp, at + 1)) ++onFile;
    EXPECT_EQ(onFile - 1 + log.linesOverLimit(), kLines + 1u) << "the header's stamp is not a line";
}

TEST_F(LogReliabilityTest, ANewDayStartsWithAFreshAllowance) {
    const std::uint64_t limit = headerBytes() + 2 * lineBytes("day line");
    log.setMaxFileBytes(limit);
    ASSERT_TRUE(log.open());
    for (int i = 0; i < 3; ++i) log.writeLog("day line");
    EXPECT_EQ(log.linesOverLimit(), 1u);
    fakeLogTime.day = 4;
    for (int i = 0; i < 5; ++i) log.writeLog("day line");
    log.close();
    const std::string nextStamp = "2024-03-04 10:20:30";
    EXPECT_EQ(logFileText(kToday), header() + line("day line") + line("day line"));
    // Without a header its room goes to lines, so the second day can hold more than the two of the
    // first. The division rounds down, as a line is never split.
    const auto perFile = static_cast<int>(limit / lineBytes("day line"));  // no header on a change of day
    std::string next;
    for (int i = 0; i < perFile; ++i) next += line("day line", nextStamp);
    EXPECT_EQ(logFileText("logs/m2024-03-04.log"), next);
    EXPECT_LE(fs::file_size("logs/m2024-03-04.log"), limit);
    // After perFile lines fewer than 30 bytes remain, and the closing line needs 30, just like
    // "day line". The first 1 is the third line of the day before.
    EXPECT_EQ(log.linesOverLimit(), 1u + (5u - perFile) + 1u) << "the closing line no longer fits either";
}

}  // namespace
