// Taking every queued message of an application's window in one call: one
// wait and one pass under the queue's lock.
#include <chrono>
#include <optional>

#include "mutual/message_window.h"
#include "platform/posix/window_table.h"

namespace mutual {

std::size_t getMessages(HWND window, Message* messages, std::size_t capacity, int timeoutMs) {
    if (messages == nullptr) {
        return 0;
    }
    platform::posix::WindowRef found = platform::posix::findWindow(window);
    // Only the owner takes: another thread would steal what the owner waits for.
    if (!found || found->owner != platform::currentThreadId()) {
        return 0;
    }
    using Clock = platform::posix::MessageQueue::Clock;
    std::optional<Clock::time_point> deadline;
    if (timeoutMs >= 0) {
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return found->queue.takeAll(messages, capacity, deadline);
}

}  // namespace mutual
