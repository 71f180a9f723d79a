/*
 * Lays the tool's checks and texts over the library's FrameRules for the Kiv and custom protocols,
 * with isKiv() choosing the branch. Frames to be sent pass prepare(), which throws UsageError at
 * the first mismatch and may write a checksum; the other methods leave their frames unchanged.
 * cmdType() and answerTo() take a bare pointer without a length, so the frame behind it must
 * already be known to be whole.
 */
#include "frame_protocol.h"

#include "mutual/custom_mutual.h"
#include "mutual/frame_description.h"
#include "mutual/kiv_mutual.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"
#include "usage_error.h"

namespace cli {

namespace {

std::string byteText(std::uint8_t value) { return hexText(&value, 1); }

std::string bytes(std::size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

void checkKiv(const Frame& frame) {
    const std::size_t n = frame[0];
    if (frame.size() < 8) {
        throw UsageError("a Kiv frame has at least 8 bytes; this one has " + std::to_string(frame.size()));
    }
    // Two bytes beyond the count in byte 0 are let through: 8 bytes pass with byte 0 at 8 or at 6,
    // and fail with 7.
    if (frame.size() != n && frame.size() != n + 2) {
        throw UsageError("byte 0 of the Kiv frame says " + bytes(n) + ", but it has " + std::to_string(frame.size()));
    }
}

void checkCustom(const Frame& frame, std::uint8_t type) {
    const std::size_t size = frame.size();
    if (size < 8) {
        throw UsageError("a custom frame has at least 8 bytes; this one has " + std::to_string(size));
    }
    if (frame[0] != mutual::custom::kMark || frame[size - 1] != mutual::custom::kMark) {
        throw UsageError("a custom frame starts and ends with 55; this one is " + byteText(frame[0]) + " ... " +
                         byteText(frame[size - 1]));
    }
    // Byte 1 counts the whole frame, marks included, and holds at most 255, so a longer custom
    // frame does not pass.
    if (frame[1] != size) {
        throw UsageError("byte 1 of the custom frame says " + bytes(frame[1]) + ", but it has " +
                         std::to_string(size));
    }
    if (frame[3] != type) {
        throw UsageError("byte 3 of the custom frame is protocol type " + std::to_string(frame[3]) +
                         ", but --type is " + std::to_string(type));
    }
}

}  // namespace

FrameProtocol FrameProtocol::kiv() { return FrameProtocol(mutual::FrameRules::kiv()); }

FrameProtocol FrameProtocol::custom(std::uint8_t protocolType) {
    return FrameProtocol(mutual::FrameRules::custom(protocolType));
}

std::string FrameProtocol::name() const {
    return isKiv() ? "kiv" : "custom type " + std::to_string(protocolType());
}

void FrameProtocol::prepare(Frame& frame, bool fillChecksum) const {
    if (!isKiv()) {
        checkCustom(frame, protocolType());
        return;
    }
    checkKiv(frame);
    if (fillChecksum) {
        // The checksum goes into the last byte that byte 0 counts, which need not be the last of
        // the vector: 10 bytes with byte 0 at 8 get it at index 7. checkKiv() has to run first, as
        // it leaves byte 0 at 6 or more and the index inside the frame.
        frame[frame[0] - 1u] = rules.checksum(frame.data());
    }
}

bool FrameProtocol::isValid(const std::uint8_t* data, int length) const { return rules.isValidFrame(data, length); }

std::uint8_t FrameProtocol::cmdType(const std::uint8_t* frame) const { return rules.cmdType(frame); }

// Kiv: what the engine acknowledges; custom frames are never acknowledged, so
// every command type that is no response is taken as a request.
bool FrameProtocol::isRequest(std::uint8_t cmdType) const {
    return isKiv() ? rules.acknowledges(cmdType) : !rules.isResponseType(cmdType);
}

bool FrameProtocol::isAnswer(std::uint8_t requestCmdType, std::uint8_t cmdType) const {
    return rules.answers(requestCmdType, cmdType);
}

Frame FrameProtocol::answerTo(const std::uint8_t* request) const {
    Frame answer(8, 0);
    if (isKiv()) {
        rules.buildAck(request, answer.data());
        return answer;
    }
    const std::uint8_t cmdType = rules.cmdType(request);
    // Bit 7 marks the response: a request of type 07 is answered with 87. Byte 3 comes from this
    // object's own protocol type, and byte 1 gives the length of 8.
    answer = {mutual::custom::kMark, 8, request[2], protocolType(), static_cast<std::uint8_t>(cmdType | 0x80), 0, 0,
              mutual::custom::kMark};
    return answer;
}

std::string FrameProtocol::checksumProblem(const Frame& frame) const {
    // These tests guard the index below: a byte 0 of zero would make it wrap around, and a frame
    // shorter than its byte 0 would be read past its end. Such frames yield no complaint.
    if (!isKiv() || frame.empty() || frame[0] == 0 || frame.size() < frame[0]) {
        return "";
    }
    const std::uint8_t expected = rules.checksum(frame.data());
    const std::uint8_t found = frame[frame[0] - 1u];
    return found == expected ? "" : "checksum " + byteText(found) + ", expected " + byteText(expected);
}

std::string FrameProtocol::fields(bool incoming, const std::uint8_t* data, int length) const {
    char text[mutual::kFrameDescriptionSize];
    if (isKiv()) {
        mutual::describeKivFrame(data, length, incoming, text, sizeof text);
    } else {
        mutual::describeCustomFrame(data, length, protocolType(), text, sizeof text);
    }
    return text;
}

}  // namespace cli
