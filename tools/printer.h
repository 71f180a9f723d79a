// The tool's output: whole lines, one writer at a time, flushed at once so
// that a pipe sees every line as it happens.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "frame_protocol.h"

namespace cli {

class Printer {
public:
    explicit Printer(std::ostream& out) : out(out) {}

    void line(const std::string& text);
    // One frame as a readable line: time, who (when not empty), direction,
    // peer, the decoded fields of the frame log, a note, and the bytes:
    // "12:00:00.001 from 127.0.0.1:6000  terAddr ..., cmdType 87 | 08 00 ..."
    void frame(const std::string& who, bool incoming, const std::string& peer, const FrameProtocol& protocol,
               const std::uint8_t* data, int length, const std::string& note = "");

private:
    std::mutex lock;
    std::ostream& out;
};

}  // namespace cli
