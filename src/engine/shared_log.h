// The one daily log of an instance with several receive workers: every
// worker writes its frame lines here, under a lock of the log's own, so the
// file gets whole lines from all of them in the order they were written.
// The lock is a leaf: taken inside a worker's engine lock, never around one.
#pragma once

#include <atomic>
#include <cstdint>

#include "mutual/log.h"
#include "platform/thread.h"
#include "protocol/frame_protocol.h"

namespace mutual {

class SharedLog {
public:
    SharedLog() : log("mutualLog", "m") {}

    void setPath(const char* folder);
    void setMaxFileBytes(std::uint64_t bytes);
    void open();
    // The closing line, then the file is closed; later lines are not taken.
    void close();
    void writeText(const char* text);
    // The frame's line as its protocol writes it, formatted only while the
    // log takes lines.
    void writeFrame(const FrameRules& rules, bool incoming, std::uint32_t ip, std::uint16_t port,
                    const unsigned char* data, int length);
    void flush();
    std::uint64_t linesLost() const { return log.linesLost(); }
    std::uint64_t linesOverLimit() const { return log.linesOverLimit(); }

private:
    platform::Mutex lock;
    CLog log;                       // under lock
    std::atomic<bool> taking{false};  // open and not closed: lines are worth formatting
};

}  // namespace mutual
