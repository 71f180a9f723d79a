// The engine with custom frames: 0x55 at both ends, the length in byte 1,
// the engine's protocol type in byte 3, the command type in byte 4. Nothing
// is acknowledged.
#pragma once

#include <cstdint>

#include "engine/mutual_engine.h"
#include "protocol/custom_rules.h"
#include "protocol/serial_reassembler.h"

namespace mutual {

class CCustomEngine : public CMutualEngine {
public:
    explicit CCustomEngine(unsigned char protocolType);
    ~CCustomEngine() override;

    unsigned char getProtocolType() const { return protocolType; }

protected:
    void onReceive(unsigned char* data, int length) override;
    // The header alone, with the engine's protocol type.
    void logFrame(bool incoming, unsigned long ip, unsigned short port, const unsigned char* data, int length) override;
    // Both marks, byte 1 equal to the length, the engine's protocol type.
    bool isValidFrame(const unsigned char* data, int length) override;
    int cmdTypeOffset() const override;

private:
    const std::uint8_t protocolType;
    CustomFrameRules rules;
    SerialReassembler reassembler{rules};
};

}  // namespace mutual
