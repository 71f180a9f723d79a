// What the Kiv and custom rules share: the byte sum of their checksums and,
// for the log line, bounded reads of a frame (a field that does not lie
// wholly within the frame's length reads as 0, and no byte past the length
// is ever touched), the peer's address as the log shows it and the line
// around the fields.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Builds a log line field by field without printf: decimals from a table of
// two-digit pairs and hex bytes from a table of digits, the same text as
// printf's "%0Nd" and "%02X". Cuts the text to fit size bytes and always
// ends it (when size > 0), as snprintf does; length() is the whole text's.
class LineWriter {
public:
    LineWriter(char* out, std::size_t size) : at(out), end(size > 0 ? out + size - 1 : nullptr) {
        if (end != nullptr) *at = '\0';
    }
    ~LineWriter() { finish(); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    LineWriter& text(const char* chars) {
        while (*chars != '\0') put(*chars++);
        return *this;
    }
    // "%0<width>d": at least width characters, the sign among them.
    LineWriter& dec(int value, int width = 1) {
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        char digits[12];
        int count = 0;
        const bool negative = value < 0;
        unsigned int rest = negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
        while (rest >= 100) {
            const unsigned int pair = (rest % 100) * 2;
            rest /= 100;
            digits[count++] = kPairs[pair + 1];
            digits[count++] = kPairs[pair];
        }
        if (rest >= 10) {
            digits[count++] = kPairs[rest * 2 + 1];
            digits[count++] = kPairs[rest * 2];
        } else {
            digits[count++] = static_cast<char>('0' + rest);
        }
        if (negative) put('-');
        for (int pad = width - count - (negative ? 1 : 0); pad > 0; --pad) put('0');
        while (count > 0) put(digits[--count]);
        return *this;
    }
    // "%02X": two digits for a byte, more for a larger value.
    LineWriter& hex2(int value) {
        static constexpr char kHexDigits[] = "0123456789ABCDEF";
        char digits[8];
        int count = 0;
        unsigned int rest = static_cast<unsigned int>(value);
        do {
            digits[count++] = kHexDigits[rest & 0x0F];
            rest >>= 4;
        } while (rest != 0);
        if (count == 1) put('0');
        while (count > 0) put(digits[--count]);
        return *this;
    }
    int length() const { return wanted; }
    void finish() {
        if (end != nullptr) *at = '\0';
    }

private:
    void put(char c) {
        ++wanted;
        if (end != nullptr && at < end) *at++ = c;
    }

    char* at;
    char* end;  // where the terminating NUL goes at the latest; null: no room at all
    int wanted = 0;
};

// A frame's log line: direction, peer, the full-width colon (the GBK bytes
// A3 BA, "："), then the fields of the protocol, cut to fit size bytes. As
// "%s %03d.%03d.%03d.%03d:%05d：%s".
inline void writeLinePrefix(LineWriter& line, bool incoming, std::uint32_t ip, std::uint16_t port) {
    const PeerAddress peer(ip, port);
    line.text(directionWord(incoming)).text(" ");
    line.dec(peer.octet[0], 3).text(".").dec(peer.octet[1], 3).text(".").dec(peer.octet[2], 3).text(".");
    line.dec(peer.octet[3], 3).text(":").dec(peer.port, 5).text("\xA3\xBA");
}

inline void formatLine(char* line, std::size_t size, bool incoming, std::uint32_t ip, std::uint16_t port,
                       const char* fields) {
    LineWriter writer(line, size);
    writeLinePrefix(writer, incoming, ip, port);
    writer.text(fields);
}

}  // namespace mutual::detail
