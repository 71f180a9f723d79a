// The reassembly rules of Kiv frames on a serial line.
#pragma once

#include <cstdint>

#include "protocol/serial_reassembler.h"

namespace mutual {

class KivFrameRules final : public FrameRules {
public:
    // A chunk of a whole frame (length byte 0, or 0 + 2) comes out as it is;
    // its checksum is not tested.
    bool isWholeFrame(const std::uint8_t* data, int length) const override;
    int lengthOffset() const override { return 0; }
    // A held frame must carry a checksum that holds.
    bool isCompleteFrameValid(const std::uint8_t* frame, int length) const override;
};

}  // namespace mutual
