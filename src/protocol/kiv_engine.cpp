#include "protocol/kiv_engine.h"

#include "protocol/kiv_frame.h"

namespace mutual {

CKivEngine::~CKivEngine() { shutdown(); }

void CKivEngine::onReceive(unsigned char* data, int length) { receiveSerial(reassembler, data, length); }

void CKivEngine::logFrame(bool incoming, unsigned long ip, unsigned short port, const unsigned char* data, int length) {
    if (!log.enabled) {
        return;
    }
    char line[kiv::kLogLineCapacity];
    kiv::formatLogLine(line, incoming, static_cast<std::uint32_t>(ip), port, data, length);
    log.writeLog(line);
}

bool CKivEngine::isValidFrame(const unsigned char* data, int length) { return kiv::isValidFrame(data, length); }

int CKivEngine::cmdTypeOffset() const { return kiv::kCmdTypeOffset; }

bool CKivEngine::isResponseType(unsigned char cmdType) const {
    return kiv::kindOf(cmdType) == kiv::CommandKind::response;
}

bool CKivEngine::acknowledges(unsigned char cmdType) const {
    return kiv::kindOf(cmdType) == kiv::CommandKind::request;
}

void CKivEngine::acknowledge(CPeerChannel* channel, unsigned long ip, unsigned short port, const unsigned char* data,
                             unsigned int) {
    kiv::buildAck(data, channel->ackFrame);
    // Straight onto the wire from the receiving thread: an application that
    // closes as soon as it has the request must not leave the sender without
    // its acknowledgement, which a send handed to the engine thread would
    // then never get.
    sendRaw(ip, port, channel->ackFrame, kiv::kAckLength);
}

}  // namespace mutual
