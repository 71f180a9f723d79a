/*
 * Runs the engine on kKivFrames, protocol type 0.
 */
#include "engine/kiv_engine.h"

namespace mutual {

CKivEngine::CKivEngine() : CMutualEngine(kKivFrames, 0) {}

// Stops the engine before any base part is destroyed.
CKivEngine::~CKivEngine() { shutdown(); }

}  // namespace mutual
