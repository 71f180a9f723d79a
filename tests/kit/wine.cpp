/*
 * Answers whether posted-message queues are bounded, from the Wine check and one atomic flag that
 * the emulation sets.
 */
#include "kit/wine.h"

#include <atomic>

namespace mutual::test {

namespace {

// A function-local static, ready even when another file's initialiser sets the flag before main.
std::atomic<bool>& queueLimitEmulated() {
    static std::atomic<bool> emulated{false};
    return emulated;
}

}  // namespace

void markQueueLimitEmulated() { queueLimitEmulated() = true; }

bool queuesAreBounded() { return !runningUnderWine() || queueLimitEmulated(); }

}  // namespace mutual::test
