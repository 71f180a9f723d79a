// A daily log file of time-stamped lines, one file per calendar day, under a
// folder of the working directory. Texts are code-page-936 byte strings and
// are written unchanged.
//
// Lines are gathered in a buffer of the object and reach the file when 64 KiB
// have gathered, at flush() and at close: the owner calls flush() on a pass
// (the engine does every 100 ms), so that a reader following the file sees
// each line within one pass and a crash loses at most one pass of lines.
// Lines that were meant for the file but did not reach it are counted:
// linesLost() (no file, or a failed write) and linesOverLimit() (the file
// reached the size set by setMaxFileBytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mutual/export.h"
#include "mutual/local_time.h"

// Calls on one log must not overlap (the engine serialises them), except
// linesLost() and linesOverLimit(), which any thread may read at any time.
class MUTUAL_API CLog {
public:
    CLog(const char* path, const char* prefix);
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // The folder of later files; an open file stays open.
    void setPath(const char* path);
    // Starts today's file (appending) and writes its header. The folder is
    // never created: answers false when it cannot be opened. From here until
    // close() the log is meant to be open: while it has no file, its lines
    // are counted as lost and flush() or retryOpen() tries today's file again.
    bool open();
    // Whether a file is open now.
    bool isOpen() const;
    // One line with the text, written as data (a "%" is just a character).
    void writeLog(const char* text);
    // "label：" followed by the bytes in hex.
    void writeLog(const char* label, unsigned char* const bytes, int count);
    // "label(a.b.c.d:port)：" followed by the bytes in hex; ip and port in
    // network byte order.
    void writeLog(const char* label, int ip, unsigned short port, unsigned char* const bytes, int count);
    // Writes the closing line, writes out what is buffered and closes the
    // file. The log is then closed on purpose: nothing more is counted lost.
    void close();
    // " 01 AB": a space before every byte, upper-case hex.
    std::string bytesToString(unsigned char* const bytes, int count);

    // Replaces the clock, so that a test can cross midnight.
    void setClock(mutual::ClockFunction clock);

    // Writes the buffered lines out to the file. First, as retryOpen(), one
    // attempt to open today's file if the log is meant to be open but has
    // none. Nothing at all happens (no system call) when the file is open and
    // nothing was written since the last flush, and nothing when the log is
    // closed on purpose. If the write fails (disk
    // full, file-size limit), the lines buffered since the last good write
    // are counted as lost and the log goes on with the next lines.
    void flush();
    // While the log is meant to be open and has no file (the folder was
    // missing or not writable, or a change of day could not open the new
    // file): one attempt to open today's file, which then gets its header as
    // at open(). Does nothing otherwise.
    void retryOpen();
    // Lines that were to be written but never reached the file: written
    // while the log was meant to be open but had no file, or lost in a
    // failed write. Lines of a log closed on purpose or with enabled false
    // are not written and not counted. The header is not a counted line.
    std::uint64_t linesLost() const;
    // The largest size in bytes of a daily file; 0 (the default) sets no
    // limit. A line that would take the file past it is not written and is
    // counted by linesOverLimit(); a header that does not fit is left out.
    // The size is this object's running count from the file's size at its
    // opening, so writes of another object to the same file are not seen.
    // A new day's file starts with a fresh allowance.
    void setMaxFileBytes(std::uint64_t bytes);
    // Lines left out because the file had reached its largest size.
    std::uint64_t linesOverLimit() const;

    // Whether a line written now would be taken: the log is meant to be open
    // and enabled. A caller that formats its lines asks first, so a closed or
    // disabled log costs no formatting.
    bool takesLines() const { return meantOpen && enabled; }
    // Whether the line would reach a file now; when it is taken but the file
    // is missing, writeLog would only count it lost, and so does this.
    bool readyForLine();

    bool enabled;  // writing allowed; true from construction

private:
    bool openToday();
    bool openFile(const char* date);
    void closeFile();
    void writeToFile(const char* text);
    bool fitsInFile(std::size_t from);
    void writeOut();
    void countLost(std::uint64_t lines);
    mutual::LocalTime now() const;
    // The time of a line and its text, worked out once a second.
    const char* lineTime(mutual::LocalTime* time);

    mutual::LocalTime fileDate{};  // the local date of the open file
    std::FILE* file;
    std::string path;
    std::string prefix;
    mutual::ClockFunction clock;

    bool meantOpen = false;          // open() called and close() not since
    std::string pending;             // bytes not yet handed to the file
    std::uint64_t pendingLines = 0;  // lines in pending (the header is none)
    // Where in pending each of those lines ends, so that a write cut short
    // counts as lost only the lines that did not reach the file.
    std::vector<std::size_t> pendingEnds;
    std::uint64_t fileBytes = 0;     // size of the file with pending written
    std::uint64_t maxFileBytes = 0;  // 0: no limit
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> overLimit{0};
    std::int64_t cachedSecond = -1;  // of the system clock, when no clock is set
    mutual::LocalTime cachedTime{};
    char cachedText[64] = {};  // "%Y-%m-%d %H:%M:%S" of cachedTime
};
