/*
 * Binds the engine's hooks to the custom frame rules: serial bytes go through the member
 * reassembler, while frame checks and log lines use the protocol type fixed at construction.
 */
#include "protocol/custom_engine.h"

#include "protocol/custom_frame.h"

namespace mutual {

CCustomEngine::CCustomEngine(unsigned char protocolType) : protocolType(protocolType), rules(protocolType) {}

// Called here because the reassembler, the rules and these overrides are gone by the time the base
// destructor runs.
CCustomEngine::~CCustomEngine() { shutdown(); }

void CCustomEngine::onReceive(unsigned char* data, int length) { receiveSerial(reassembler, data, length); }

void CCustomEngine::logFrame(bool incoming, unsigned long ip, unsigned short port, const unsigned char* data,
                             int length) {
    if (!log.enabled) {
        return;
    }
    char line[custom::kLogLineCapacity];
    custom::formatLogLine(line, incoming, static_cast<std::uint32_t>(ip), port, data, length, protocolType);
    log.writeLog(line);
}

bool CCustomEngine::isValidFrame(const unsigned char* data, int length) {
    return custom::isValidFrame(data, length, protocolType);
}

int CCustomEngine::cmdTypeOffset() const { return custom::kCmdTypeOffset; }

}  // namespace mutual
