// A frame in the words of the daily log, for an application's own display:
// the fields that follow the peer on the frame's log line, e.g.
//   Kiv:    "terAddr 001.002., length 012, cmdType 07, pos 3, state 1"
//   custom: "protocolType 07, length 010, cmdType 05"
// The text is ASCII. Fields past the frame's end print as 0; no byte past
// length is read.
#pragma once

#include "mutual/export.h"

namespace mutual {

// A buffer of this many bytes always holds a description.
constexpr int kFrameDescriptionSize = 256;

// Writes the description of a Kiv frame of length bytes into text, cut to fit
// capacity bytes and terminated when capacity > 0. incoming: received (true)
// or sent, which a few command types show differently. Answers the length of
// the whole description, as snprintf does; text may be null when capacity is 0.
MUTUAL_API int describeKivFrame(const unsigned char* frame, int length, bool incoming, char* text, int capacity);

// The same for a custom frame; protocolType is the engine's own
// (CCustomMutual's), which the log shows.
MUTUAL_API int describeCustomFrame(const unsigned char* frame, int length, unsigned char protocolType, char* text,
                                   int capacity);

}  // namespace mutual
