// A pseudo-terminal pair in raw mode: the library opens the slave by its
// path, the benchmark holds the master.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

class PtyPair {
public:
    PtyPair();  // aborts the run when no pty can be made
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return masterFd; }
    int slave() const { return slaveFd; }
    const std::string& slavePath() const { return path; }

    // Writes all bytes to fd, waiting as needed.
    static void writeAll(int fd, const std::uint8_t* data, int length);
    // Reads what waits on fd within timeoutMs; 0 on time-out.
    static int readSome(int fd, std::uint8_t* buffer, int capacity, int timeoutMs);

private:
    int masterFd = -1;
    int slaveFd = -1;
    std::string path;
};

}  // namespace bench
