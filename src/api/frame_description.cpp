// The log line's fields as a public call: the same functions the engine's
// log lines are made of.
#include "mutual/frame_description.h"

#include <cstddef>

#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

std::size_t sizeOf(char* text, int capacity) { return text != nullptr && capacity > 0 ? capacity : 0; }

}  // namespace

int describeKivFrame(const unsigned char* frame, int length, bool incoming, char* text, int capacity) {
    return kiv::formatFields(text, sizeOf(text, capacity), incoming, frame, length);
}

int describeCustomFrame(const unsigned char* frame, int length, unsigned char protocolType, char* text, int capacity) {
    return custom::formatFields(text, sizeOf(text, capacity), frame, length, protocolType);
}

}  // namespace mutual
