/*
 * Both reassembly checks run the same full test with the stored protocol type, so chunks and held
 * frames are judged alike.
 */
#include "protocol/custom_rules.h"

#include "protocol/custom_frame.h"

namespace mutual {

bool CustomFrameRules::isWholeFrame(const std::uint8_t* data, int length) const {
    return custom::isValidFrame(data, length, protocolType);
}

bool CustomFrameRules::isCompleteFrameValid(const std::uint8_t* frame, int length) const {
    return custom::isValidFrame(frame, length, protocolType);
}

}  // namespace mutual
