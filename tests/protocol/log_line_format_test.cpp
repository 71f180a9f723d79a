// The frame log lines are built field by field from digit tables: for every
// command type the log knows, any bytes, lengths, addresses, ports and both
// directions, each line is byte for byte what printf makes of the line's
// format, the sign of 32-bit fields and the fields past the frame's end
// (read as 0) included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

// The address as the log line prints it: four octets in the order they lie in memory, and the port
// already turned into the number to show.
struct Peer {
    int octet[4];
    int port;
};

// Copies the address byte by byte, so the octets come out in network order whatever the host's
// byte order. The port is taken as two network order bytes, so 0x1F 0x90 gives 31 * 256 + 144 =
// 8080. With address 0 the port is a plain number instead, and 3 prints as 00003.
Peer peerOf(std::uint32_t ip, std::uint16_t port) {
    Peer peer{};
    std::uint8_t bytes[4];
    std::memcpy(bytes, &ip, 4);
    for (int i = 0; i < 4; ++i) peer.octet[i] = bytes[i];
    std::uint8_t portBytes[2];
    std::memcpy(portBytes, &port, 2);
    peer.port = ip == 0 ? port : portBytes[0] * 256 + portBytes[1];
    return peer;
}

// Bounded reads as the log has them: a field past the frame's end is 0.
struct Fields {
    const std::uint8_t* data;
    int length;
    int u8(int at) const { return at + 1 <= length ? data[at] : 0; }
    // A field is read whole or not at all: with length 10, be16(9) is 0 although byte 9 is there,
    // because byte 10 is not.
    int be16(int at) const { return at + 2 <= length ? data[at] * 256 + data[at + 1] : 0; }
    int le16(int at) const { return at + 2 <= length ? data[at] + data[at + 1] * 256 : 0; }
    int be32(int at) const {
        if (at + 4 > length) return 0;
        // The bytes are widened to unsigned before the shift, since a byte of 0x80 or more shifted
        // by 24 as an int would run into the sign bit.
        const std::uint32_t value = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                                    (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
        std::int32_t signedValue;
        // Copying the bits keeps the sign that %d has to show: 0xFFFFFFFE becomes -2.
        std::memcpy(&signedValue, &value, 4);
        return signedValue;
    }
};

// The expected Kiv line is made in two steps: a header common to all frames, then the fields that
// belong to the command type, appended by the switch.
std::string printfKivLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length) {
    // Null data or a length of zero or less becomes length 0, so every field reads as 0 and data
    // is not touched.
    const Fields f{data, data != nullptr && length > 0 ? length : 0};
    const Peer p = peerOf(ip, port);
    char header[128];
    // Widths are minimums: length 7 prints as 007 and 65535 in full. A hex escape runs on over hex
    // digits, so it ends before the t only because t is none; a word starting with a to f would be
    // swallowed there.
    std::snprintf(header, sizeof header, "%s %03d.%03d.%03d.%03d:%05d\xA3\xBAterAddr %03d.%03d., length %03d, cmdType %02X",
                  incoming ? "from" : "  to", p.octet[0], p.octet[1], p.octet[2], p.octet[3], p.port, f.u8(1), f.u8(2),
                  static_cast<std::uint16_t>(length), f.u8(6));
    char line[256];
    const int n = f.u8(0);
    // A frame too short to hold its command type reads 0 here and gets the header alone, as does a
    // type without a case.
    switch (f.u8(6)) {
        case 5: std::snprintf(line, sizeof line, "%s, cmdData %02X", header, f.u8(10)); break;
        case 6: std::snprintf(line, sizeof line, "%s, pos %d, state %d, time %d", header, f.u8(7), f.u8(8), f.be16(9)); break;
        case 7: std::snprintf(line, sizeof line, "%s, pos %d, state %d", header, f.u8(7), f.u8(8)); break;
        // opt is the one field read low byte first: bytes 1 and 2 give 513, where be16 would give
        // 258.
        case 15: std::snprintf(line, sizeof line, "%s, subType %d, opt %d", header, f.u8(7), f.le16(8)); break;
        case 32:
            std::snprintf(line, sizeof line, "%s, alarm %02X, state %02X, arm %02X", header, f.u8(7), f.u8(8), f.u8(9));
            break;
        case 37:
            std::snprintf(line, sizeof line, "%s, subType %d, version %d%d%d", header, f.u8(7), f.u8(13), f.u8(14), f.u8(15));
            break;
        // The data length comes from the frame's first byte, not from the bytes received, and may
        // go negative: a first byte of 10 prints -5.
        case 42: std::snprintf(line, sizeof line, "%s, remoteAddr %d, dataLen %d", header, f.be32(10), n - 15); break;
        case 60:
            std::snprintf(line, sizeof line, "%s, code %d, master %d, sub %d, subType %d", header, f.u8(10), f.be16(11),
                          f.be16(13), f.u8(16));
            break;
        case 61:
            // The last field depends on the direction: incoming frames derive it from the first
            // byte, outgoing ones carry it as 32 bits at offset 15.
            std::snprintf(line, sizeof line, "%s, readType %d, fileId %d, fileType %d, addr %d, dataLen %d", header, f.u8(7),
                          f.u8(8), f.u8(9), f.be32(11), incoming ? n - 16 : f.be32(15));
            break;
        default: std::snprintf(line, sizeof line, "%s", header); break;
    }
    return line;
}

// Custom lines have one fixed form with no fields per command. The protocol type comes from the
// caller, not from the frame.
std::string printfCustomLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length,
                             std::uint8_t protocolType) {
    const Fields f{data, data != nullptr && length > 0 ? length : 0};
    const Peer p = peerOf(ip, port);
    char line[128];
    std::snprintf(line, sizeof line, "%s %03d.%03d.%03d.%03d:%05d\xA3\xBAprotocolType %02d, length %03d, cmdType %02X",
                  incoming ? "from" : "  to", p.octet[0], p.octet[1], p.octet[2], p.octet[3], p.port, protocolType,
                  static_cast<std::uint16_t>(length), f.u8(4));
    return line;
}

class LogLineFormat : public ::testing::Test {
protected:
    // A frame of length bytes: random, with its command type, and extremes
    // (0x00 and 0xFF) often enough that every field meets them.
    std::vector<std::uint8_t> frame(int length, int cmdOffset, std::uint8_t cmd) {
        // At least one byte is allocated, so that data() points at real storage even when the
        // length passed on is 0.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length > 0 ? length : 1));
        for (auto& byte : bytes) {
            const unsigned pick = random() % 8;
            byte = pick == 0 ? 0x00 : pick == 1 ? 0xFF : pick == 2 ? 0x80 : static_cast<std::uint8_t>(random());
        }
        // A frame that ends before the command offset keeps its random bytes, and the formatter
        // has to read the type as 0.
        if (length > cmdOffset) bytes[static_cast<std::size_t>(cmdOffset)] = cmd;
        return bytes;
    }
    // One address in four is forced to 0, so that the branch that prints the port unswapped is met
    // often.
    std::uint32_t anyIp() { return random() % 4 == 0 ? 0 : static_cast<std::uint32_t>(random()); }
    std::uint16_t anyPort() { return static_cast<std::uint16_t>(random() % 3 == 0 ? (random() % 2) * 65535 : random()); }

    // The fixed seed makes a failure repeatable; each test gets a new fixture and so starts the
    // same sequence again.
    std::mt19937 random{20240611};
    const std::vector<int> kivCommands = {0, 5, 6, 7, 15, 28, 32, 37, 42, 60, 61, 0x80, 0x87, 0xBD, 0xFF};
    // The short lengths step across the field ends: a 32-bit field at offset 15 is 0 at length 18
    // and read at 19.
    const std::vector<int> lengths = {0, 1, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 40, 255, 300, 65535};
};

TEST_F(LogLineFormat, KivLinesAreWhatPrintfMakes) {
    for (int cmd : kivCommands) {
        for (int length : lengths) {
            for (int round = 0; round < 40; ++round) {
                const auto bytes = frame(length, kiv::kCmdTypeOffset, static_cast<std::uint8_t>(cmd));
                const int given = std::min<int>(length, static_cast<int>(bytes.size()));
                const bool incoming = round % 2 == 0;
                const std::uint32_t ip = anyIp();
                const std::uint16_t port = anyPort();
                char line[kiv::kLogLineCapacity];
                kiv::formatLogLine(line, incoming, ip, port, bytes.data(), given == length ? length : given);
                ASSERT_EQ(std::string(line), printfKivLine(incoming, ip, port, bytes.data(), given == length ? length : given))
                    << "cmd " << cmd << ", length " << length;
            }
        }
    }
}

TEST_F(LogLineFormat, CustomLinesAreWhatPrintfMakes) {
    // 99 and 100 lie on either side of the two-digit width, which pads 7 to 07 but must not cut
    // 100.
    for (int protocolType : {0, 7, 99, 100, 255}) {
        for (int length : lengths) {
            for (int round = 0; round < 40; ++round) {
                const auto bytes = frame(length, custom::kCmdTypeOffset, static_cast<std::uint8_t>(random()));
                const int given = std::min<int>(length, static_cast<int>(bytes.size()));
                const bool incoming = round % 2 == 1;
                const std::uint32_t ip = anyIp();
                const std::uint16_t port = anyPort();
                char line[custom::kLogLineCapacity];
                custom::formatLogLine(line, incoming, ip, port, bytes.data(), given, static_cast<std::uint8_t>(protocolType));
                ASSERT_EQ(std::string(line), printfCustomLine(incoming, ip, port, bytes.data(), given,
                                                              static_cast<std::uint8_t>(protocolType)))
                    << "type " << protocolType << ", length " << length;
            }
        }
    }
}

}  // namespace
}  // namespace mutual
