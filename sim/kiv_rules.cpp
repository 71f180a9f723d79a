/*
 * Judges frames by their first byte, which counts the bytes up to and including a one-byte sum,
 * and builds the acknowledgement and log text that belong to them. The sum may be read only once
 * the length has passed isValid, as isChecked does.
 */
#include "kiv_rules.h"

#include <cstdio>

namespace mutual::simulation::rules {

std::uint8_t checksum(const std::uint8_t* frame) {
    unsigned int sum = 0;
    for (int i = 0; i + 1 < frame[0]; ++i) sum += frame[i];
    return static_cast<std::uint8_t>(sum);
}

bool isValid(const std::uint8_t* data, int length) {
    // The minimum is tested before data[0] is read; a first byte of 20 then fits a length of 20 or
    // 22.
    return length >= kMinFrame && (length == data[0] || length == data[0] + 2);
}

bool isChecked(const std::uint8_t* data, int length) {
    return isValid(data, length) && checksum(data) == data[data[0] - 1];
}

bool isAcknowledged(std::uint8_t cmdType) { return cmdType < 0x80 && cmdType != 28 && cmdType != 29; }

bool isResponse(std::uint8_t cmdType) { return cmdType >= 0x80; }

bool isAck(const std::uint8_t* data, int length) { return length == kAckLength && isResponse(data[kCmd]); }

Bytes ackOf(const std::uint8_t* request) {
    Bytes ack(request, request + kAckLength);
    ack[0] = kAckLength;
    ack[kCmd] = static_cast<std::uint8_t>(request[kCmd] | 0x80);
    // Comes last because the sum covers the new length and command, such as 5 turned into 0x85.
    ack[kAckLength - 1] = checksum(ack.data());
    return ack;
}

std::string logLine(bool incoming, std::uint32_t ip, unsigned int port, const std::uint8_t* data, int length) {
    // Bytes past the end read as 0, so short data can still be logged.
    const auto byte = [&](int at) -> unsigned int { return at < length ? data[at] : 0u; };
    char text[256];
    // The lowest byte of ip prints first: 0x04030201 starts with 001.
    int n = std::snprintf(text, sizeof text, "%s %03u.%03u.%03u.%03u:%05u\xA3\xBAterAddr %03u.%03u., length %03u, cmdType %02X",
                          incoming ? "from" : "  to", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24, port,
                          byte(1), byte(2), static_cast<unsigned int>(length & 0xFFFF), byte(kCmd));
    // The command types the scenario sends with fields of their own.
    if (byte(kCmd) == 5) {
        std::snprintf(text + n, sizeof text - n, ", cmdData %02X", byte(10));
    } else if (byte(kCmd) == 32) {
        std::snprintf(text + n, sizeof text - n, ", alarm %02X, state %02X, arm %02X", byte(7), byte(8), byte(9));
    }
    return text;
}

}  // namespace mutual::simulation::rules
