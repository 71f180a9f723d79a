/*
 * Tells tests which system they run on and whether a window's message queue can be relied on to
 * fill up. Queues count as bounded except under Wine, and there too once markQueueLimitEmulated
 * has run; the mark lasts for the process.
 */
#include "helpers/wine.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace mutual::test {

bool runningOnWindows() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

bool runningUnderWine() {
#if defined(_WIN32)
    // Wine's ntdll exports its version; Windows' does not.
    static const bool underWine = [] {
        // Only looks up the loaded module, so there is no reference to release.
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return underWine;
#else
    return false;
#endif
}

namespace {

std::atomic<bool>& queueLimitEmulated() {
    static std::atomic<bool> emulated{false};
    return emulated;
}

}  // namespace

void markQueueLimitEmulated() { queueLimitEmulated() = true; }

bool queuesAreBounded() { return !runningUnderWine() || queueLimitEmulated(); }

}  // namespace mutual::test
