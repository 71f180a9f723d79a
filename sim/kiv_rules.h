// The simulator's own reading of Kiv frames: validity, checksum, which
// frames are acknowledged, the acknowledgement and the log line. Written
// apart from the library's protocol code, so that a fault there is not
// copied into the checks that should catch it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mutual::simulation::rules {

using Bytes = std::vector<std::uint8_t>;

constexpr int kMinFrame = 8;
constexpr int kAckLength = 8;
constexpr int kCmd = 6;  // where the command type stands

// The sum of bytes 0 .. frame[0]-2, modulo 256.
std::uint8_t checksum(const std::uint8_t* frame);
// At least 8 bytes, and byte 0 or byte 0 + 2 of them.
bool isValid(const std::uint8_t* data, int length);
// Valid, and the checksum of its first frame[0] bytes holds.
bool isChecked(const std::uint8_t* data, int length);
// Command types answered by an acknowledgement on receipt: 0x00 to 0x7F
// except 28 and 29.
bool isAcknowledged(std::uint8_t cmdType);
bool isResponse(std::uint8_t cmdType);
bool isAck(const std::uint8_t* data, int length);
Bytes ackOf(const std::uint8_t* request);
// The frame's log line after the time stamp, in the log's bytes. ip in
// network byte order (first octet first); port as the line shows it.
std::string logLine(bool incoming, std::uint32_t ip, unsigned int port, const std::uint8_t* data, int length);

}  // namespace mutual::simulation::rules
