// The rules of custom frames: [0] 0x55, [1] length N (8..255, both marks
// included), [2] free, [3] protocol type, [4] command type, [N-1] 0x55.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mutual::custom {

constexpr std::uint8_t kMark = 0x55;
constexpr int kMinFrame = 8;
constexpr int kCmdTypeOffset = 4;

// Sum of bytes 1..N-2 modulo 256 with N = frame[1]; 0 for N of 2 or less.
std::uint8_t checksum(const std::uint8_t* frame);
// A received command type above 0x80 is a response.
inline bool isResponseType(std::uint8_t cmdType) { return cmdType > 0x80; }
// length >= 8, byte 1 == length, byte 3 == protocolType, both marks.
bool isValidFrame(const std::uint8_t* data, int length, std::uint8_t protocolType);
// The first available bytes (at least one) of a frame still incomplete could
// begin a valid one: the start mark, a length of 8 or more and the protocol
// type, each as far as it has arrived.
bool couldBeginFrame(const std::uint8_t* bytes, int available, std::uint8_t protocolType);

// The fields of the frame's log line, after the peer and the colon:
// "protocolType 07, length 010, cmdType 05". Written into text, cut to fit
// size bytes (terminated when size > 0); answers the length of the whole text.
int formatFields(char* text, std::size_t size, const std::uint8_t* data, int length, std::uint8_t protocolType);

// The header-only log line in code-page-936 bytes; protocolType is the
// engine's own.
std::string logLine(bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length,
                    std::uint8_t protocolType);
// The same line written into line, which holds kLogLineCapacity bytes: the
// engine logs every frame this way, without allocating.
constexpr std::size_t kLogLineCapacity = 128;
void formatLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                   int length, std::uint8_t protocolType);

}  // namespace mutual::custom
