// The engine with custom frames: 0x55 at both ends, the length in byte 1,
// the engine's protocol type in byte 3, the command type in byte 4. Nothing
// is acknowledged.
#pragma once

#include <cstdint>

#include "engine/mutual_engine.h"

namespace mutual {

class CCustomEngine : public CMutualEngine {
public:
    explicit CCustomEngine(unsigned char protocolType);
    ~CCustomEngine() override;

    unsigned char getProtocolType() const { return frameRules().protocolType(); }
};

}  // namespace mutual
