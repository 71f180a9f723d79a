// The message-window calls offered to the application.
#include "mutual/message_window.h"

#include <chrono>
#include <optional>

#include "platform/posix/window_table.h"
#include "platform/window.h"

namespace mutual {

HWND createMessageWindow() { return platform::posix::addWindow(nullptr); }

bool destroyMessageWindow(HWND window) {
    // The library's own thread windows are not the application's to destroy.
    platform::posix::WindowRef found = platform::posix::findWindow(window);
    if (!found || found->handler != nullptr) return false;
    platform::posix::WindowRef removed = platform::posix::removeWindow(window);
    if (!removed) return false;  // a destroy on another thread came first
    removed->queue.close();
    return true;
}

bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return platform::postWindowMessage(window, message, wParam, lParam);
}

bool getMessage(HWND window, Message* message, int timeoutMs) {
    if (message == nullptr) {
        return false;
    }
    platform::posix::WindowRef found = platform::posix::findWindow(window);
    // Only the owner takes: another thread would steal what the owner waits for.
    if (!found || found->owner != platform::currentThreadId()) {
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
