/*
 * Hands the reassembler's Kiv checks to the kiv frame functions.
 */
#include "protocol/kiv_rules.h"

#include "protocol/kiv_frame.h"

namespace mutual {

bool KivFrameRules::isWholeFrame(const std::uint8_t* data, int length) const { return kiv::isValidFrame(data, length); }

// The length isn't passed on, so the frame must already be held complete.
bool KivFrameRules::isCompleteFrameValid(const std::uint8_t* frame, int /*length*/) const {
    return kiv::hasValidChecksum(frame);
}

}  // namespace mutual
