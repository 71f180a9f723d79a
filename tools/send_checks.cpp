#include "send_checks.h"

#include "usage_error.h"

namespace cli {

std::string prepareFrameToSend(Frame& frame, const FrameProtocol& protocol, const SendRules& rules) {
    const Frame typed = frame;
    protocol.prepare(frame, rules.fillChecksum);
    const std::size_t at = frame[0] - 1u;
    // 00 is how a checksum left to the tool is typed.
    if (typed != frame && typed[at] != 0) {
        return "checksum byte " + hexText(&typed[at], 1) + " replaced by " + hexText(&frame[at], 1) +
               " (--no-checksum sends it as typed)";
    }
    return "";
}

// Kiv command types 0x00 and 0x80: a peer acknowledges 0x00 with 0x80, and
// an engine that takes 0x80 for a request answers it with 0x80 again, so
// two of them could go on answering each other without end.
void refuseStormType(const Frame& frame, const FrameProtocol& protocol, const SendRules& rules) {
    if (!protocol.isKiv() || rules.allowCmd0) {
        return;
    }
    const std::uint8_t cmdType = protocol.cmdType(frame.data());
    if (cmdType == 0x00 || cmdType == 0x80) {
        throw UsageError("command type " + hexText(&cmdType, 1) +
                         " can start an endless exchange (0x80 acknowledges 0x00, and a peer that takes 0x80 "
                         "for a request answers it with 0x80)" +
                         std::string(rules.hasOverrides ? "; give --allow-cmd-0 to send it anyway" : ""));
    }
}

// 0.0.0.0 is the library's name of the serial line; a broadcast needs leave.
void checkTarget(const UdpPeer& peer, const std::string& text, const SendRules& rules) {
    if (peer.ip == 0) {
        throw UsageError("bad address '" + text + "': 0.0.0.0 names no peer; give the device's address");
    }
    if (isBroadcast(peer.ip) && !rules.broadcast) {
        throw UsageError("'" + text + "' is a broadcast address" +
                         (rules.hasOverrides ? ": give --broadcast to send to every device there" : ": not sent"));
    }
}

}  // namespace cli
