// The reassembly rules of custom frames on a serial line, for one protocol
// type.
#pragma once

#include <cstdint>

#include "protocol/serial_reassembler.h"

namespace mutual {

class CustomFrameRules final : public FrameRules {
public:
    explicit CustomFrameRules(std::uint8_t protocolType) : protocolType(protocolType) {}

    bool isWholeFrame(const std::uint8_t* data, int length) const override;
    int lengthOffset() const override { return 1; }
    // A held frame must have both marks, its own length and the protocol type.
    bool isCompleteFrameValid(const std::uint8_t* frame, int length) const override;

private:
    std::uint8_t protocolType;
};

}  // namespace mutual
