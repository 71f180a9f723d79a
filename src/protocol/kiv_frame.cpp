#include "protocol/kiv_frame.h"

#include <cstdio>
#include <cstring>

#include "protocol/frame_view.h"

namespace mutual::kiv {

std::uint8_t checksum(const std::uint8_t* frame) { return detail::sumOfBytes(frame, 0, frame[0] - 1); }

bool isValidFrame(const std::uint8_t* data, int length) {
    return length >= kMinFrame && (length == data[0] || length == data[0] + 2);
}

bool hasValidChecksum(const std::uint8_t* frame) {
    const int n = frame[0];
    return n > 0 && checksum(frame) == frame[n - 1];
}

CommandKind kindOf(std::uint8_t cmdType) {
    // 0x80 is the acknowledgement of a 0x00 or 0x80 request; taken as a
    // request itself it would be acknowledged with 0x80 again, and two
    // engines would answer each other without end.
    if (cmdType >= 0x80) {
        return CommandKind::response;
    }
    if (cmdType == 28 || cmdType == 29) {
        return CommandKind::unacknowledged;
    }
    return CommandKind::request;
}

void buildAck(const std::uint8_t* request, std::uint8_t* ack) {
    // Read the command type first: ack may be the request itself.
    const std::uint8_t answer = request[kCmdTypeOffset] | 0x80;
    std::memmove(ack + 1, request + 1, 5);
    ack[0] = kAckLength;
    ack[kCmdTypeOffset] = answer;
    ack[kAckLength - 1] = checksum(ack);
}

namespace {

// "%s" of every command line below.
int formatHeader(char* out, std::size_t size, const detail::FrameView& frame, int length) {
    return std::snprintf(out, size, "terAddr %03d.%03d., length %03d, cmdType %02X", frame.u8(1), frame.u8(2),
                         static_cast<std::uint16_t>(length), frame.u8(kCmdTypeOffset));
}

// Appends the fields that the log knows of the frame's command type.
int formatCommand(char* out, std::size_t size, const char* header, const detail::FrameView& frame, bool incoming) {
    const int n = frame.u8(0);
    switch (frame.u8(kCmdTypeOffset)) {
        case 5:
            return std::snprintf(out, size, "%s, cmdData %02X", header, frame.u8(10));
        case 6:
            return std::snprintf(out, size, "%s, pos %d, state %d, time %d", header, frame.u8(7), frame.u8(8),
                                 frame.be16(9));
        case 7:
            return std::snprintf(out, size, "%s, pos %d, state %d", header, frame.u8(7), frame.u8(8));
        case 15:
            return std::snprintf(out, size, "%s, subType %d, opt %d", header, frame.u8(7), frame.le16(8));
        case 32:
            return std::snprintf(out, size, "%s, alarm %02X, state %02X, arm %02X", header, frame.u8(7), frame.u8(8),
                                 frame.u8(9));
        case 37:
            return std::snprintf(out, size, "%s, subType %d, version %d%d%d", header, frame.u8(7), frame.u8(13),
                                 frame.u8(14), frame.u8(15));
        case 42:
            return std::snprintf(out, size, "%s, remoteAddr %d, dataLen %d", header, frame.be32(10), n - 15);
        case 60:
            return std::snprintf(out, size, "%s, code %d, master %d, sub %d, subType %d", header, frame.u8(10),
                                 frame.be16(11), frame.be16(13), frame.u8(16));
        case 61:
            return std::snprintf(out, size, "%s, readType %d, fileId %d, fileType %d, addr %d, dataLen %d", header,
                                 frame.u8(7), frame.u8(8), frame.u8(9), frame.be32(11),
                                 incoming ? n - 16 : frame.be32(15));
        default:
            return std::snprintf(out, size, "%s", header);
    }
}

}  // namespace

int formatFields(char* text, std::size_t size, bool incoming, const std::uint8_t* data, int length) {
    const detail::FrameView frame(data, length);
    char header[detail::kHeaderCapacity];
    formatHeader(header, sizeof header, frame, length);
    return formatCommand(text, size, header, frame, incoming);
}

void formatLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                   int length) {
    static_assert(kLogLineCapacity == detail::kLineCapacity, "one line size");
    char fields[kLogLineCapacity];
    formatFields(fields, sizeof fields, incoming, data, length);
    detail::formatLine(line, kLogLineCapacity, incoming, ip, port, fields);
}

std::string logLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length) {
    char line[kLogLineCapacity];
    formatLogLine(line, incoming, ip, port, data, length);
    return line;
}

}  // namespace mutual::kiv
