// The message-window calls offered to the application.
#include "mutual/message_window.h"

#include <chrono>
#include <optional>

#include "platform/posix/window_table.h"
#include "platform/window.h"

namespace mutual {

HWND createMessageWindow() { return platform::posix::addWindow(nullptr); }

void destroyMessageWindow(HWND window) {
    if (platform::posix::WindowRef removed = platform::posix::removeWindow(window)) {
        removed->queue.close();
    }
}

bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return platform::postWindowMessage(window, message, wParam, lParam);
}

bool getMessage(HWND window, Message* message, int timeoutMs) {
    if (message == nullptr) {
        return false;
    }
    platform::posix::WindowRef found = platform::posix::findWindow(window);
    if (!found) {
        return false;
    }
    using Clock = platform::posix::MessageQueue::Clock;
    std::optional<Clock::time_point> deadline;
    if (timeoutMs >= 0) {
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return found->queue.take(message, deadline);
}

}  // namespace mutual
