// A pseudo-terminal pair standing in for a serial line: the library opens the
// slave through a COM number mapped to it, the test talks on the master.
// posix/pty_pair.cpp makes the pair; on Windows (under Wine) the pty broker
// makes it (win32/pty_pair.cpp) and termios.h is the Linux layout of
// win32/termios.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/wait.h"

#include <termios.h>

namespace pty {

using Bytes = std::vector<std::uint8_t>;
using waiting::kWaitMs;

// first, first+1, ... wrapping at 256.
inline Bytes sequence(std::size_t length, std::uint8_t first = 0) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

class PtyPair {
public:
    // Opens a pair, puts the line in raw mode and maps a COM number that no
    // other live pair of this process uses to the slave.
    PtyPair();
    // Removes the mapping and closes both sides.
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0; }
    unsigned char comNumber() const { return com; }
    const std::string& slavePath() const { return path; }
    int masterFd() const { return master; }

    // The two sides of the line, for a program that drives both itself (the
    // benchmarks' raw baseline). Under Wine only the master is reachable.
    enum class End { master, slave };

    // Writes every byte to the master side; false on failure or time-out.
    bool write(const Bytes& bytes, int timeoutMs = kWaitMs);
    bool write(const std::uint8_t* data, std::size_t length, int timeoutMs = kWaitMs, End end = End::master);
    // What waits on a side or reaches it within timeoutMs, at most capacity
    // bytes; 0 on time-out or failure.
    std::size_t readSome(std::uint8_t* buffer, std::size_t capacity, int timeoutMs, End end = End::master);
    // Reads exactly length bytes from the master side, or fails on time-out.
    bool readExactly(std::uint8_t* buffer, std::size_t length, int timeoutMs = kWaitMs);
    Bytes readExactly(std::size_t length, int timeoutMs = kWaitMs);  // shorter on time-out
    // Everything that reaches the master within quietMs of the last byte.
    Bytes readUntilQuiet(int quietMs);

    // Bytes that reached the slave side and wait there to be read. Bytes just
    // written on the master may still be on their way.
    std::size_t slaveQueued() const;

    // The line settings the slave side has now (read through the master).
    termios lineSettings() const;
    bool setLineSettings(const termios& settings);
    // The speed the line runs at now, in baud, custom rates included; 0 when
    // it cannot be read.
    unsigned int baudRate() const;

    // Makes the master a far end that never reads: nothing is taken from it
    // from now on (under Wine the broker stops reading too), and the line's
    // buffer toward it is filled from the slave side until it takes no more.
    // Then the line's output is stopped as well (tcflow TCOOFF, as a far end
    // that holds the flow would): room that the kernel frees late lets no
    // byte out either. Answers the bytes that went in.
    std::size_t fillLine();

    // Closes the master: the slave side sees a hang-up.
    void closeMaster();
    // Takes the device away, as an unplugged adapter: the master is closed
    // and the device the COM number names is gone (on Linux the slave's node
    // goes with its master; under Wine the broker also removes the prefix's
    // COM link).
    void removeDevice();

private:
    int master = -1;
    int slaveHold = -1;  // keeps the slave side alive while the library has it closed
    unsigned char com = 0;
    std::string path;
};

}  // namespace pty
