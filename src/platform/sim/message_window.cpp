// The message-window calls offered to the application, in the simulated world.
#include "mutual/message_window.h"

#include "platform/sim/window_table.h"
#include "platform/window.h"

namespace mutual {

using platform::sim::World;

HWND createMessageWindow() { return platform::sim::addWindow(nullptr); }

bool destroyMessageWindow(HWND window) {
    // Taking the window out of the table comes first, and closeWindow then works on the reference
    // still held here. When the table yields nothing, nothing is closed and the answer is false.
    auto removed = platform::sim::removeWindow(window);
    if (!removed) return false;
    platform::sim::closeWindow(*removed);
    return true;
}

bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return platform::postWindowMessage(window, message, wParam, lParam);
}

bool getMessage(HWND window, Message* message, int timeoutMs) {
    if (message == nullptr) return false;
    auto found = platform::sim::findWindow(window);
    if (!found) return false;
    // A negative timeout waits without a deadline. Otherwise the milliseconds become an absolute
    // instant of virtual time, so 0 gives a deadline of now.
    const platform::sim::Nanos deadline =
        timeoutMs < 0 ? platform::sim::kNever : World::instance().now() + timeoutMs * platform::sim::kMillisecond;
    return platform::sim::take(*found, message, deadline);
}

}  // namespace mutual
