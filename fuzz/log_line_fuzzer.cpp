// The Kiv log line of frames steered to the commands whose fields the log
// shows, at any length: every field must come from within the length.
//
// Input: a selector byte (bit 0 sent, bits 1 to 4 the command), a length
// byte, then the frame bytes (as many as the length, or fewer).
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "kit/frames.h"
#include "protocol/kiv_frame.h"

namespace {

const std::uint8_t kCommands[] = {5, 6, 7, 15, 32, 37, 42, 60, 61, 0x44, 0x00, 0x80, 0xFF, 28, 29, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput input(bytes, size);
    const std::uint8_t selector = input.byte();
    const std::size_t wanted = input.byte();
    std::vector<std::uint8_t> frame = input.rest();
    if (frame.size() > wanted) {
        frame = std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(wanted));
    }
    const bool incoming = (selector & 1) == 0;
    const std::uint8_t cmdType = kCommands[(selector >> 1) & 15];
    if (frame.size() > mutual::kiv::kCmdTypeOffset) {
        frame[mutual::kiv::kCmdTypeOffset] = cmdType;
    }
    const int length = static_cast<int>(frame.size());
    const std::string line =
        mutual::kiv::logLine(incoming, frames::networkIp(127, 0, 0, 1), frames::networkPort(900), frame.data(), length);

    char expected[64];
    std::snprintf(expected, sizeof expected, ", length %03d, cmdType %02X", length,
                  length > mutual::kiv::kCmdTypeOffset ? cmdType : 0);
    const std::string start = std::string(incoming ? "from" : "  to") +
                              " 127.000.000.001:00900"
                              "\xA3\xBA"
                              "terAddr ";
    FUZZ_CHECK(line.compare(0, start.size(), start) == 0);
    FUZZ_CHECK(line.find(expected) != std::string::npos);
    FUZZ_CHECK(line.size() < 256);
    return 0;
}
