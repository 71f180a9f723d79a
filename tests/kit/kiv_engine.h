// The engine with Kiv frames, by name: the length in byte 0, the command type
// in byte 6, the checksum last. Received requests are acknowledged with an
// 8-byte frame once they were delivered; 0x80 is the acknowledgement of a
// 0x00 or 0x80 request. It only picks the table, for the suites that want a
// class per protocol (to derive a probe from, or as a template argument); the
// library builds the engine with its table.
#pragma once

#include "engine/mutual_engine.h"

namespace mutual {

class KivEngine : public MutualEngine {
public:
    KivEngine() : MutualEngine(FrameRules::kiv()) {}
    // A class of its own has a virtual table of its own, which its destruction
    // replaces while the serial reader may still call through it: the
    // threads stop first.
    ~KivEngine() override { shutdown(); }
};

}  // namespace mutual
