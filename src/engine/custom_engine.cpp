/*
 * Runs the engine on custom frames with the caller's protocol type.
 */
#include "engine/custom_engine.h"

namespace mutual {

CCustomEngine::CCustomEngine(unsigned char protocolType) : CMutualEngine(kCustomFrames, protocolType) {}

CCustomEngine::~CCustomEngine() { shutdown(); }

}  // namespace mutual
