// The engine with custom frames, by name: 0x55 at both ends, the length in
// byte 1, the engine's protocol type in byte 3, the command type in byte 4.
// Nothing is acknowledged. It only picks the table, as the Kiv engine of the
// kit does.
#pragma once

#include "engine/mutual_engine.h"

namespace mutual {

class CustomEngine : public MutualEngine {
public:
    explicit CustomEngine(unsigned char protocolType) : MutualEngine(FrameRules::custom(protocolType)) {}
    // As the Kiv engine's: the threads stop before the virtual table changes.
    ~CustomEngine() override { shutdown(); }

    unsigned char getProtocolType() const { return frameRules().protocolType(); }
};

}  // namespace mutual
