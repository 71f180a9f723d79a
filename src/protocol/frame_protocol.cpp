/*
 * Fills one table per protocol, through which FrameRules makes its calls. Small adapters give the
 * Kiv functions the signatures the table needs and drop the protocol type; the custom functions
 * already fit. Entries are positional, so their order must follow the fields of FrameProtocol.
 */
#include "protocol/frame_protocol.h"

#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"

namespace mutual {

namespace {

bool kivValid(const std::uint8_t* data, int length, std::uint8_t) { return kiv::isValidFrame(data, length); }
// The length goes unused: the checksum is found through byte 0, so that many bytes must be
// readable.
bool kivComplete(const std::uint8_t* frame, int, std::uint8_t) { return kiv::hasValidChecksum(frame); }
bool kivCouldBegin(const std::uint8_t* bytes, int available, std::uint8_t) {
    return kiv::couldBeginFrame(bytes, available);
}
bool kivResponse(std::uint8_t cmdType) { return kiv::kindOf(cmdType) == kiv::CommandKind::response; }
// Both protocols: the response's command type is the request's with bit 7 set.
bool bit7Answers(std::uint8_t requestCmdType, std::uint8_t cmdType) { return cmdType == (requestCmdType | 0x80); }
// Types 28 and 29 are neither request nor response, so they fail both this test and kivResponse.
bool kivAcknowledges(std::uint8_t cmdType) { return kiv::kindOf(cmdType) == kiv::CommandKind::request; }
void kivLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data, int length,
                std::uint8_t) {
    kiv::formatLogLine(line, incoming, ip, port, data, length);
}

}  // namespace

const FrameProtocol kKivFrames = {
    "kiv",         0,           kiv::kCmdTypeOffset, kiv::kMinFrame, kiv::kLogLineCapacity, kivValid, kivComplete,
    kivCouldBegin, kiv::checksum, kivResponse,       bit7Answers,     kivAcknowledges,      kiv::kAckLength,
    kiv::buildAck, kivLogLine,
};

// The null acknowledges entry makes FrameRules::acknowledges answer false; buildAck is null too
// and must not be called without that test.
const FrameProtocol kCustomFrames = {
    "custom",  1,       custom::kCmdTypeOffset, custom::kMinFrame, custom::kLogLineCapacity, custom::isValidFrame,
    // A custom frame held by the reassembler passes the same test as a whole one.
    custom::isValidFrame, custom::couldBeginFrame, custom::checksum, custom::isResponseType, bit7Answers, nullptr, 0,
    nullptr, custom::formatLogLine,
};

static_assert(kiv::kLogLineCapacity <= kMaxLogLine && custom::kLogLineCapacity <= kMaxLogLine, "line buffers");

}  // namespace mutual
