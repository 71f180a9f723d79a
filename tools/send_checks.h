// The checks a frame passes before the tool hands it to the engine, shared
// by `mutual send` and the MQTT bridge: the protocol's own rules (with the
// Kiv checksum filled in), the Kiv command types that can start an endless
// exchange, and addresses that name no single device.
#pragma once

#include <string>

#include "endpoints.h"
#include "frame_protocol.h"
#include "hex_frame.h"

namespace cli {

struct SendRules {
    bool fillChecksum = true;  // Kiv: compute the checksum byte
    bool allowCmd0 = false;    // Kiv: let command types 00 and 80 go out
    bool broadcast = false;    // let a broadcast address be the target
    bool hasOverrides = true;  // the caller has --allow-cmd-0 and --broadcast, which a refusal names
};

// Checks the frame and completes it (the Kiv checksum). Answers a note for
// people when a typed checksum byte was replaced, else "". Throws UsageError
// saying what is wrong.
std::string prepareFrameToSend(Frame& frame, const FrameProtocol& protocol, const SendRules& rules);
// Throws UsageError for Kiv command types 00 and 80 unless rules allow them.
void refuseStormType(const Frame& frame, const FrameProtocol& protocol, const SendRules& rules);
// Throws UsageError for 0.0.0.0, and for a broadcast address unless rules
// allow it; text is the address as the user wrote it.
void checkTarget(const UdpPeer& peer, const std::string& text, const SendRules& rules);

}  // namespace cli
