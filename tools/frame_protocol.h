// What the tool needs to know of the two frame protocols: checking and
// completing frames to send, command types, the answer a device gives, and
// the fields that the frame log shows.
#pragma once

#include <cstdint>
#include <string>

#include "hex_frame.h"
#include "protocol/frame_protocol.h"

namespace cli {

class FrameProtocol {
public:
    static FrameProtocol kiv();
    static FrameProtocol custom(std::uint8_t protocolType);

    bool isKiv() const { return rules.isKiv(); }
    std::uint8_t protocolType() const { return rules.protocolType(); }
    // "kiv" or "custom type 7".
    std::string name() const;

    // Checks a frame that the user wants sent and, for Kiv unless told not
    // to, fills in its checksum. Throws UsageError saying what is wrong.
    void prepare(Frame& frame, bool fillChecksum) const;
    // As the receiving engine judges a frame.
    bool isValid(const std::uint8_t* data, int length) const;
    std::uint8_t cmdType(const std::uint8_t* frame) const;
    // A request is answered by the response of its command type with bit 7
    // set; other frames expect nothing.
    bool isRequest(std::uint8_t cmdType) const;
    bool isAnswer(std::uint8_t requestCmdType, std::uint8_t cmdType) const;
    // What a device sends back for a request: the 8-byte Kiv
    // acknowledgement, or an 8-byte custom response with the request's bytes
    // 2 and 3.
    Frame answerTo(const std::uint8_t* request) const;
    // The decoded fields of the frame log line, after the peer:
    // "terAddr 000.001., length 008, cmdType 07, pos 1, state 0".
    std::string fields(bool incoming, const std::uint8_t* data, int length) const;
    // For a received Kiv frame whose checksum byte is wrong: "checksum 1B,
    // expected 1A"; else "". The engine takes such frames as they are.
    std::string checksumProblem(const Frame& frame) const;
    // The library's rules of the protocol.
    const mutual::FrameRules& frameRules() const { return rules; }

private:
    explicit FrameProtocol(const mutual::FrameRules& rules) : rules(rules) {}

    mutual::FrameRules rules;
};

}  // namespace cli
