// The cheapest form of a frame log a competitor can be given: for each frame
// a "from" and a "  to" line of fixed lengths (the library's mean line lengths
// of the same load), copied, not formatted, into 64 KiB blocks written to a
// file. So a row with the library's log on can set a competitor beside it
// that pays for the bytes of a log, if not for making its text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The library's line lengths under the UDP load of P2 (bytes, newline included).
constexpr int kUdpFromLineBytes = 84;
constexpr int kUdpToLineBytes = 68;

class CopiedLog {
public:
    // Appends to path; an empty path logs nothing.
    CopiedLog(const std::string& path, int fromLineBytes, int toLineBytes);
    ~CopiedLog();  // writes out what gathered
    CopiedLog(const CopiedLog&) = delete;
    CopiedLog& operator=(const CopiedLog&) = delete;

    bool enabled() const { return fd >= 0; }
    void received() { append(fromLine); }
    void answered() { append(toLine); }

private:
    void append(const std::vector<char>& line);

    int fd = -1;
    std::vector<char> block;
    std::vector<char> fromLine;
    std::vector<char> toLine;
};

}  // namespace bench
