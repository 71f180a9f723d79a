// The rules of Kiv frames: validity, checksum, command kinds, the 8-byte
// acknowledgement and the frame's log line.
//
// Frame: [0] length N (8..255, checksum included), [1..2] terminal address,
// [3..5] carried back by an acknowledgement, [6] command type,
// [7..N-2] command data, [N-1] sum of bytes 0..N-2 modulo 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mutual::kiv {

constexpr int kMinFrame = 8;
constexpr int kAckLength = 8;
constexpr int kCmdTypeOffset = 6;

// Sum of bytes 0..N-2 modulo 256 with N = frame[0]; 0 for N of 0 or 1.
std::uint8_t checksum(const std::uint8_t* frame);
// length >= 8 and length is byte 0 or byte 0 + 2. The checksum is not tested.
bool isValidFrame(const std::uint8_t* data, int length);
// A complete frame of frame[0] bytes whose checksum byte holds.
bool hasValidChecksum(const std::uint8_t* frame);
// The first available bytes (at least one) of a frame still incomplete could
// begin a valid one: the length byte is 8 or more.
bool couldBeginFrame(const std::uint8_t* bytes, int available);

enum class CommandKind { request, response, unacknowledged };
// 0x80..0xFF responses (0x80 answers 0x00 and 0x80); 28 and 29 neither;
// every other value a request.
CommandKind kindOf(std::uint8_t cmdType);

// Writes the 8-byte acknowledgement of request (at least 8 bytes) into ack.
void buildAck(const std::uint8_t* request, std::uint8_t* ack);

// The fields of the frame's log line, the part after the peer and the colon:
// "terAddr 001.002., length 012, cmdType 07, pos 3, state 1". Written into
// text, cut to fit size bytes (terminated when size > 0); answers the length
// of the whole text. Fields past the frame's end print as 0.
int formatFields(char* text, std::size_t size, bool incoming, const std::uint8_t* data, int length);

// The frame's log line, without time stamp, in code-page-936 bytes. ip and
// port in network byte order; for ip 0 the port is the COM number. Fields
// past the frame's end print as 0 and are never read.
std::string logLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length);
// The same line written into line, which holds kLogLineCapacity bytes: the
// engine logs every frame this way, without allocating.
constexpr std::size_t kLogLineCapacity = 256;
void formatLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                   int length);

}  // namespace mutual::kiv
