// Builders of Kiv and custom frames and of peer addresses in network byte
// order, and a sink that keeps what a reassembler cuts out: for the suites of
// the frame protocols and the fuzzers.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"
#include "protocol/serial_reassembler.h"

namespace frames {

using Bytes = std::vector<std::uint8_t>;
using Fields = std::initializer_list<std::pair<int, std::uint8_t>>;

// A Kiv frame of n bytes: length byte n, the command type, the given
// (offset, value) bytes, zeros elsewhere, and its checksum last.
inline Bytes kivFrame(int n, std::uint8_t cmdType, Fields fields = {}) {
    Bytes frame(static_cast<std::size_t>(n), 0);
    frame[0] = static_cast<std::uint8_t>(n);
    frame[mutual::kiv::kCmdTypeOffset] = cmdType;
    for (const auto& [offset, value] : fields) {
        frame[static_cast<std::size_t>(offset)] = value;
    }
    frame[static_cast<std::size_t>(n) - 1] = mutual::kiv::checksum(frame.data());
    return frame;
}

// A custom frame of n bytes with both marks, the protocol type and the
// command type, the given (offset, value) bytes and zeros elsewhere.
inline Bytes customFrame(int n, std::uint8_t protocolType, std::uint8_t cmdType, Fields fields = {}) {
    Bytes frame(static_cast<std::size_t>(n), 0);
    frame[0] = mutual::custom::kMark;
    frame[1] = static_cast<std::uint8_t>(n);
    frame[3] = protocolType;
    frame[mutual::custom::kCmdTypeOffset] = cmdType;
    for (const auto& [offset, value] : fields) {
        frame[static_cast<std::size_t>(offset)] = value;
    }
    frame[static_cast<std::size_t>(n) - 1] = mutual::custom::kMark;
    return frame;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The bytes [from, to) of frame.
inline Bytes slice(const Bytes& frame, std::size_t from, std::size_t to) {
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(to));
}

// An IPv4 address as a socket address holds it: first octet first in memory.
inline std::uint32_t networkIp(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return mutual::base::ipv4(a, b, c, d);
}

inline std::uint16_t networkPort(std::uint16_t port) { return mutual::base::toNetworkOrder16(port); }

// Keeps every frame a reassembler hands over, in order.
class RecordingSink : public mutual::FrameSink {
public:
    void onFrame(const std::uint8_t* frame, int length) override { frames.emplace_back(frame, frame + length); }
    std::vector<Bytes> frames;
};

}  // namespace frames
