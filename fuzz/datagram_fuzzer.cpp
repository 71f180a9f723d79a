// A datagram of arbitrary bytes as either engine would take it: the validity
// test, the checks of a valid frame, the acknowledgement and the log line.
//
// Input: a selector byte (bit 0 custom, bit 1 sent), the engine's protocol
// type, four address bytes, two port bytes, then the datagram.
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "kit/frames.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"

namespace {

// The four-character tag sits at the start, so "to" is padded with two spaces to match "from". The
// size limit must hold for a datagram of any length.
void checkLine(const std::string& line, bool incoming) {
    FUZZ_CHECK(line.compare(0, 4, incoming ? "from" : "  to") == 0);
    FUZZ_CHECK(line.find("\xA3\xBA") != std::string::npos);
    FUZZ_CHECK(line.size() < 256);
}

// An invalid datagram skips the frame checks but is still logged, even an empty one, whose data
// pointer may be null.
void takeKiv(const std::vector<std::uint8_t>& datagram, bool incoming, std::uint32_t ip, std::uint16_t port) {
    const std::uint8_t* data = datagram.data();
    const int length = static_cast<int>(datagram.size());
    if (mutual::kiv::isValidFrame(data, length)) {
        FUZZ_CHECK(length >= mutual::kiv::kMinFrame);
        // The length byte may fall two short of the datagram: with data[0] of 8, both 8 and 10
        // bytes pass.
        FUZZ_CHECK(length == data[0] || length == data[0] + 2);
        // A valid frame may still carry a wrong checksum, so only agreement between the two
        // calculations is required. The checksum sits at data[0] - 1, which is not the last byte
        // when two extra bytes follow.
        FUZZ_CHECK(mutual::kiv::hasValidChecksum(data) == (mutual::kiv::checksum(data) == data[data[0] - 1]));
        const std::uint8_t cmdType = data[mutual::kiv::kCmdTypeOffset];
        if (mutual::kiv::kindOf(cmdType) == mutual::kiv::CommandKind::request) {
            std::uint8_t ack[mutual::kiv::kAckLength];
            mutual::kiv::buildAck(data, ack);
            FUZZ_CHECK(ack[0] == mutual::kiv::kAckLength);
            FUZZ_CHECK(std::memcmp(ack + 1, data + 1, 5) == 0);
            // The reply keeps the command with its top bit set, so 0x07 would become 0x87.
            FUZZ_CHECK(ack[mutual::kiv::kCmdTypeOffset] == (cmdType | 0x80));
            FUZZ_CHECK(mutual::kiv::hasValidChecksum(ack));
        }
    }
    checkLine(mutual::kiv::logLine(incoming, ip, port, data, length), incoming);
}

void takeCustom(const std::vector<std::uint8_t>& datagram, std::uint8_t protocolType, bool incoming, std::uint32_t ip,
                std::uint16_t port) {
    const std::uint8_t* data = datagram.data();
    const int length = static_cast<int>(datagram.size());
    if (mutual::custom::isValidFrame(data, length, protocolType)) {
        // Unlike Kiv, the length byte must match exactly, with no allowance for two extra bytes.
        FUZZ_CHECK(length >= mutual::custom::kMinFrame && data[1] == length);
        FUZZ_CHECK(data[0] == mutual::custom::kMark && data[length - 1] == mutual::custom::kMark);
        FUZZ_CHECK(data[3] == protocolType);
        (void)mutual::custom::checksum(data);
    }
    checkLine(mutual::custom::logLine(incoming, ip, port, data, length, protocolType), incoming);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput input(bytes, size);
    const std::uint8_t selector = input.byte();
    const std::uint8_t protocolType = input.byte();
    // Declarators are evaluated left to right, which fixes the byte order; reads placed directly
    // in the call's arguments could happen in any order.
    const std::uint8_t a = input.byte(), b = input.byte(), c = input.byte(), d = input.byte();
    const std::uint32_t ip = frames::networkIp(a, b, c, d);
    // Read in its own statement because the operands of | have no fixed order.
    const std::uint8_t high = input.byte();
    const std::uint16_t port = frames::networkPort(static_cast<std::uint16_t>(high << 8 | input.byte()));
    // A selector of 3 means a sent custom datagram; empty input reads as 0, an incoming Kiv one.
    const bool incoming = (selector & 2) == 0;
    const std::vector<std::uint8_t> datagram = input.rest();
    if (selector & 1) {
        takeCustom(datagram, protocolType, incoming, ip, port);
    } else {
        takeKiv(datagram, incoming, ip, port);
    }
    return 0;
}
