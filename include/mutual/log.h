// A daily log file of time-stamped lines, one file per calendar day, under a
// folder of the working directory. Texts are code-page-936 byte strings and
// are written unchanged.
#pragma once

#include <cstdio>
#include <string>

#include "mutual/export.h"
#include "mutual/local_time.h"

class MUTUAL_API CLog {
public:
    CLog(const char* path, const char* prefix);
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // The folder of later files; an open file stays open.
    void setPath(const char* path);
    // Starts today's file (appending) and writes its header. The folder is
    // never created: answers false when it cannot be opened.
    bool open();
    bool isOpen() const;
    // One line with the text, written as data (a "%" is just a character).
    void writeLog(const char* text);
    // "label：" followed by the bytes in hex.
    void writeLog(const char* label, unsigned char* const bytes, int count);
    // "label(a.b.c.d:port)：" followed by the bytes in hex; ip and port in
    // network byte order.
    void writeLog(const char* label, int ip, unsigned short port, unsigned char* const bytes, int count);
    // Writes the closing line and closes the file.
    void close();
    // " 01 AB": a space before every byte, upper-case hex.
    std::string bytesToString(unsigned char* const bytes, int count);

    // Replaces the clock, so that a test can cross midnight.
    void setClock(mutual::ClockFunction clock);

    bool enabled;  // writing allowed; true from construction

private:
    bool openFile(const char* date);
    void writeToFile(const char* text);
    mutual::LocalTime now() const;

    mutual::LocalTime fileDate{};  // the local date of the open file
    std::FILE* file;
    std::string path;
    std::string prefix;
    mutual::ClockFunction clock;
};
