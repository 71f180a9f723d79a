/*
 * Tests and describes custom frames without keeping any state. Validation judges a whole frame,
 * while the prefix test judges only the bytes that have arrived. The log functions share
 * writeFields, so the fields read the same with or without the peer in front.
 */
#include "protocol/custom_frame.h"

#include "protocol/frame_view.h"

namespace mutual::custom {

// The end is exclusive: for N = 10 bytes 1 to 8 are summed, which leaves out both marks.
std::uint8_t checksum(const std::uint8_t* frame) { return detail::sumOfBytes(frame, 1, frame[1] - 1); }

bool isValidFrame(const std::uint8_t* data, int length, std::uint8_t protocolType) {
    // The length test must come first, since it guards the reads of bytes 1 and 3 and of the last
    // byte.
    return length >= kMinFrame && data[1] == length && data[3] == protocolType && data[0] == kMark &&
           data[length - 1] == kMark;
}

bool couldBeginFrame(const std::uint8_t* bytes, int available, std::uint8_t protocolType) {
    // Each test waits for its byte: 55 alone passes, 55 07 fails at once because 7 is below the
    // minimum.
    return available > 0 && bytes[0] == kMark && (available < 2 || bytes[1] >= kMinFrame) &&
           (available < 4 || bytes[3] == protocolType);
}

namespace {

// As "protocolType %02d, length %03d, cmdType %02X".
void writeFields(detail::LineWriter& line, const std::uint8_t* data, int length, std::uint8_t protocolType) {
    const detail::FrameView frame(data, length);
    // The cast prints a length of -1 as 65535.
    line.text("protocolType ").dec(protocolType, 2).text(", length ").dec(static_cast<std::uint16_t>(length), 3);
    line.text(", cmdType ").hex2(frame.u8(kCmdTypeOffset));
}

}  // namespace

int formatFields(char* text, std::size_t size, const std::uint8_t* data, int length, std::uint8_t protocolType) {
    detail::LineWriter writer(text, size);
    writeFields(writer, data, length, protocolType);
    // A result of size or more means that the text was cut.
    return writer.length();
}

void formatLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                   int length, std::uint8_t protocolType) {
    static_assert(kLogLineCapacity == detail::kHeaderCapacity, "one line size");
    detail::LineWriter writer(line, kLogLineCapacity);
    detail::writeLinePrefix(writer, incoming, ip, port);
    writeFields(writer, data, length, protocolType);
}

std::string logLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length,
                    std::uint8_t protocolType) {
    char line[kLogLineCapacity];
    formatLogLine(line, incoming, ip, port, data, length, protocolType);
    return line;
}

}  // namespace mutual::custom
