#include "protocol/custom_frame.h"

#include <cstdio>

#include "protocol/frame_view.h"

namespace mutual::custom {

std::uint8_t checksum(const std::uint8_t* frame) { return detail::sumOfBytes(frame, 1, frame[1] - 1); }

bool isValidFrame(const std::uint8_t* data, int length, std::uint8_t protocolType) {
    return length >= kMinFrame && data[1] == length && data[3] == protocolType && data[0] == kMark &&
           data[length - 1] == kMark;
}

void formatLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                   int length, std::uint8_t protocolType) {
    static_assert(kLogLineCapacity == detail::kHeaderCapacity, "one line size");
    const detail::FrameView frame(data, length);
    const detail::PeerAddress peer(ip, port);
    // The full-width colon is the GBK bytes A3 BA ("：").
    std::snprintf(line, kLogLineCapacity,
                  "%s %03d.%03d.%03d.%03d:%05d"
                  "\xA3\xBA"
                  "protocolType %02d, length %03d, cmdType %02X",
                  detail::directionWord(incoming), peer.octet[0], peer.octet[1], peer.octet[2], peer.octet[3],
                  peer.port, protocolType, static_cast<std::uint16_t>(length), frame.u8(kCmdTypeOffset));
}

std::string logLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length,
                    std::uint8_t protocolType) {
    char line[kLogLineCapacity];
    formatLogLine(line, incoming, ip, port, data, length, protocolType);
    return line;
}

}  // namespace mutual::custom
