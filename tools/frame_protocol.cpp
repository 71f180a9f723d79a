#include "frame_protocol.h"

#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"
#include "usage_error.h"

namespace cli {

namespace {

const char kFullWidthColon[] = "\xA3\xBA";  // "：" in code page 936

std::string byteText(std::uint8_t value) { return hexText(&value, 1); }

void checkKiv(const Frame& frame) {
    const std::size_t n = frame[0];
    if (frame.size() < 8) {
        throw UsageError("a Kiv frame has at least 8 bytes; this one has " + std::to_string(frame.size()));
    }
    if (frame.size() != n && frame.size() != n + 2) {
        throw UsageError("byte 0 of the Kiv frame says " + std::to_string(n) + " bytes, but it has " +
                         std::to_string(frame.size()));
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
    if (frame[1] != size) {
        throw UsageError("byte 1 of the custom frame says " + std::to_string(frame[1]) + " bytes, but it has " +
                         std::to_string(size));
    }
    if (frame[3] != type) {
        throw UsageError("byte 3 of the custom frame is protocol type " + std::to_string(frame[3]) +
                         ", but --type is " + std::to_string(type));
    }
}

}  // namespace

FrameProtocol FrameProtocol::kiv() { return FrameProtocol(true, 0); }

FrameProtocol FrameProtocol::custom(std::uint8_t protocolType) { return FrameProtocol(false, protocolType); }

std::string FrameProtocol::name() const { return kivProtocol ? "kiv" : "custom type " + std::to_string(type); }

void FrameProtocol::prepare(Frame& frame, bool fillChecksum) const {
    if (!kivProtocol) {
        checkCustom(frame, type);
        return;
    }
    checkKiv(frame);
    if (fillChecksum) {
        frame[frame[0] - 1u] = CKivMutual::calculateChecksum(frame.data());
    }
}

bool FrameProtocol::isValid(const std::uint8_t* data, int length) const {
    return kivProtocol ? mutual::kiv::isValidFrame(data, length) : mutual::custom::isValidFrame(data, length, type);
}

std::uint8_t FrameProtocol::cmdType(const std::uint8_t* frame) const {
    return frame[kivProtocol ? mutual::kiv::kCmdTypeOffset : mutual::custom::kCmdTypeOffset];
}

bool FrameProtocol::isRequest(std::uint8_t cmdType) const {
    if (kivProtocol) {
        return mutual::kiv::kindOf(cmdType) == mutual::kiv::CommandKind::request;
    }
    return cmdType <= 0x80;
}

bool FrameProtocol::isAnswer(std::uint8_t requestCmdType, std::uint8_t cmdType) const {
    const bool response = kivProtocol ? mutual::kiv::kindOf(cmdType) == mutual::kiv::CommandKind::response
                                      : cmdType > 0x80;
    return response && cmdType == (requestCmdType | 0x80);
}

Frame FrameProtocol::answerTo(const std::uint8_t* request) const {
    Frame answer(8, 0);
    if (kivProtocol) {
        mutual::kiv::buildAck(request, answer.data());
        return answer;
    }
    answer = {mutual::custom::kMark, 8, request[2], type, static_cast<std::uint8_t>(request[4] | 0x80), 0, 0,
              mutual::custom::kMark};
    return answer;
}

std::string FrameProtocol::fields(bool incoming, const std::uint8_t* data, int length) const {
    const std::string line = kivProtocol ? mutual::kiv::logLine(incoming, 0, 0, data, length)
                                         : mutual::custom::logLine(incoming, 0, 0, data, length, type);
    const std::size_t colon = line.find(kFullWidthColon);
    return colon == std::string::npos ? line : line.substr(colon + sizeof kFullWidthColon - 1);
}

const mutual::FrameRules& FrameProtocol::serialRules() const {
    if (kivProtocol) {
        return kivRules;
    }
    return customRules;
}

}  // namespace cli
