// What the Kiv and custom rules share: the byte sum of their checksums and,
// for the log line, bounded reads of a frame (a field that does not lie
// wholly within the frame's length reads as 0, and no byte past the length
// is ever touched), the peer's address as the log shows it and the line
// around the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mutual::detail {

// Room for the longest header and the longest command line.
constexpr std::size_t kHeaderCapacity = 128;
constexpr std::size_t kLineCapacity = 256;

class FrameView {
public:
    FrameView(const std::uint8_t* data, int length) : data(data), length(data != nullptr && length > 0 ? length : 0) {}

    int u8(int offset) const { return fits(offset, 1) ? data[offset] : 0; }
    int be16(int offset) const { return fits(offset, 2) ? data[offset] * 256 + data[offset + 1] : 0; }
    int le16(int offset) const { return fits(offset, 2) ? data[offset] + data[offset + 1] * 256 : 0; }
    // A 32-bit field prints as a signed number, as the log has always shown it.
    int be32(int offset) const {
        if (!fits(offset, 4)) {
            return 0;
        }
        const std::uint32_t value = (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
                                    (std::uint32_t{data[offset + 2]} << 8) | data[offset + 3];
        std::int32_t signedValue;
        std::memcpy(&signedValue, &value, sizeof signedValue);
        return signedValue;
    }

private:
    bool fits(int offset, int size) const { return offset + size <= length; }

    const std::uint8_t* data;
    int length;
};

// A peer as the log shows it: the octets of an address held in network byte
// order, first octet first, and the port in host order. For address 0 (the
// serial peer) the port is the COM number and stays as it is.
struct PeerAddress {
    PeerAddress(std::uint32_t ip, std::uint16_t networkPort) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &ip, sizeof bytes);
        for (int i = 0; i < 4; ++i) {
            octet[i] = bytes[i];
        }
        if (ip == 0) {
            port = networkPort;
        } else {
            std::uint8_t portBytes[2];
            std::memcpy(portBytes, &networkPort, sizeof portBytes);
            port = portBytes[0] * 256 + portBytes[1];
        }
    }

    int octet[4];
    int port;
};

// The sum of bytes[from] to bytes[to - 1] modulo 256; 0 when to <= from.
inline std::uint8_t sumOfBytes(const std::uint8_t* bytes, int from, int to) {
    unsigned sum = 0;
    for (int i = from; i < to; ++i) {
        sum += bytes[i];
    }
    return static_cast<std::uint8_t>(sum);
}

inline const char* directionWord(bool incoming) { return incoming ? "from" : "  to"; }

// A frame's log line: direction, peer, the full-width colon (the GBK bytes
// A3 BA, "："), then the fields of the protocol, cut to fit size bytes.
inline void formatLine(char* line, std::size_t size, bool incoming, std::uint32_t ip, std::uint16_t port,
                       const char* fields) {
    const PeerAddress peer(ip, port);
    const int prefix =
        std::snprintf(line, size,
                      "%s %03d.%03d.%03d.%03d:%05d"
                      "\xA3\xBA",
                      directionWord(incoming), peer.octet[0], peer.octet[1], peer.octet[2], peer.octet[3], peer.port);
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= size) {
        return;
    }
    std::size_t end = static_cast<std::size_t>(prefix);
    for (const char* next = fields; *next != '\0' && end + 1 < size; ++next) {
        line[end++] = *next;
    }
    line[end] = '\0';
}

}  // namespace mutual::detail
