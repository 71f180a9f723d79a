/*
 * Lets several worker threads write to one log by taking the same mutex around each call on it.
 * Opening and closing also switch a flag, which spares the workers the formatting of lines while
 * the log is closed.
 */
#include "engine/shared_log.h"

#include <mutex>

namespace mutual {

using LogGuard = std::lock_guard<platform::Mutex>;

void SharedLog::setPath(const char* folder) {
    LogGuard guard(lock);
    log.setPath(folder);
}

void SharedLog::setMaxFileBytes(std::uint64_t bytes) {
    LogGuard guard(lock);
    log.setMaxFileBytes(bytes);
}

void SharedLog::open() {
    LogGuard guard(lock);
    log.open();
    taking = true;
}

void SharedLog::close() {
    LogGuard guard(lock);
    taking = false;
    log.close();
}

void SharedLog::writeText(const char* text) {
    LogGuard guard(lock);
    log.writeLog(text);
}

void SharedLog::writeFrame(const FrameRules& rules, bool incoming, std::uint32_t ip, std::uint16_t port,
                           const unsigned char* data, int length) {
    // Read without the lock, so a close may still come in between; the log itself is asked again
    // under the lock below.
    if (!taking.load(std::memory_order_relaxed)) {
        return;
    }
    // Formatted outside the lock: the workers only take turns for the copy.
    char line[kMaxLogLine];
    rules.formatLogLine(line, incoming, ip, port, data, length);
    LogGuard guard(lock);
    if (log.readyForLine()) {
        log.writeLog(line);
    }
}

void SharedLog::flush() {
    LogGuard guard(lock);
    log.flush();
}

}  // namespace mutual
