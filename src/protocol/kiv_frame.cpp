#include "protocol/kiv_frame.h"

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

bool couldBeginFrame(const std::uint8_t* bytes, int available) { return available > 0 && bytes[0] >= kMinFrame; }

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

// The start of the fields, as "terAddr %03d.%03d., length %03d, cmdType %02X".
void writeHeader(detail::LineWriter& line, const detail::FrameView& frame, int length) {
    line.text("terAddr ").dec(frame.u8(1), 3).text(".").dec(frame.u8(2), 3).text(".");
    line.text(", length ").dec(static_cast<std::uint16_t>(length), 3).text(", cmdType ").hex2(frame.u8(kCmdTypeOffset));
}

// Appends the fields that the log knows of the frame's command type (the
// printf form of each in its comment).
void writeCommand(detail::LineWriter& line, const detail::FrameView& frame, bool incoming) {
    const int n = frame.u8(0);
    switch (frame.u8(kCmdTypeOffset)) {
        case 5:  // ", cmdData %02X"
            line.text(", cmdData ").hex2(frame.u8(10));
            break;
        case 6:  // ", pos %d, state %d, time %d"
            line.text(", pos ").dec(frame.u8(7)).text(", state ").dec(frame.u8(8)).text(", time ").dec(frame.be16(9));
            break;
        case 7:  // ", pos %d, state %d"
            line.text(", pos ").dec(frame.u8(7)).text(", state ").dec(frame.u8(8));
            break;
        case 15:  // ", subType %d, opt %d"
            line.text(", subType ").dec(frame.u8(7)).text(", opt ").dec(frame.le16(8));
            break;
        case 32:  // ", alarm %02X, state %02X, arm %02X"
            line.text(", alarm ").hex2(frame.u8(7)).text(", state ").hex2(frame.u8(8)).text(", arm ").hex2(frame.u8(9));
            break;
        case 37:  // ", subType %d, version %d%d%d"
            line.text(", subType ").dec(frame.u8(7)).text(", version ").dec(frame.u8(13)).dec(frame.u8(14));
            line.dec(frame.u8(15));
            break;
        case 42:  // ", remoteAddr %d, dataLen %d"
            line.text(", remoteAddr ").dec(frame.be32(10)).text(", dataLen ").dec(n - 15);
            break;
        case 60:  // ", code %d, master %d, sub %d, subType %d"
            line.text(", code ").dec(frame.u8(10)).text(", master ").dec(frame.be16(11)).text(", sub ");
            line.dec(frame.be16(13)).text(", subType ").dec(frame.u8(16));
            break;
        case 61:  // ", readType %d, fileId %d, fileType %d, addr %d, dataLen %d"
            line.text(", readType ").dec(frame.u8(7)).text(", fileId ").dec(frame.u8(8)).text(", fileType ");
            line.dec(frame.u8(9)).text(", addr ").dec(frame.be32(11)).text(", dataLen ");
            line.dec(incoming ? n - 16 : frame.be32(15));
            break;
        default:
            break;
    }
}

void writeFields(detail::LineWriter& line, bool incoming, const std::uint8_t* data, int length) {
    const detail::FrameView frame(data, length);
    writeHeader(line, frame, length);
    writeCommand(line, frame, incoming);
}

}  // namespace

int formatFields(char* text, std::size_t size, bool incoming, const std::uint8_t* data, int length) {
    detail::LineWriter writer(text, size);
    writeFields(writer, incoming, data, length);
    return writer.length();
}

void formatLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                   int length) {
    static_assert(kLogLineCapacity == detail::kLineCapacity, "one line size");
    detail::LineWriter writer(line, kLogLineCapacity);
    detail::writeLinePrefix(writer, incoming, ip, port);
    writeFields(writer, incoming, data, length);
}

std::string logLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length) {
    char line[kLogLineCapacity];
    formatLogLine(line, incoming, ip, port, data, length);
    return line;
}

}  // namespace mutual::kiv
