// The process-wide table of message windows. A handle is an opaque id, never
// reused, looked up here on every use: a post to a destroyed or unknown window
// finds nothing and fails, instead of touching freed memory.
#pragma once

#include <memory>

#include "mutual/win_types.h"
#include "platform/posix/message_queue.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace mutual::platform::posix {

struct Window {
    explicit Window(WindowHandler* handler) : queue(handler != nullptr), handler(handler) {}

    MessageQueue queue;
    WindowHandler* const handler;                 // null for the application's windows
    const ThreadId owner = currentThreadId();  // the thread that made it, the only one that takes
};

// Makes a window and files it; null when it cannot be made.
HWND addWindow(WindowHandler* handler);
std::shared_ptr<Window> findWindow(HWND handle);
// Takes the window out of the table: later look-ups fail. The window itself
// lives on until its last user lets go.
std::shared_ptr<Window> removeWindow(HWND handle);

// Sends fd's read notifications to window as message (replacing any earlier
// window of fd); false for an unknown or closing window.
bool watchSocket(int fd, HWND window, UINT message);
// Stops fd's notifications, wherever they went. Call it before closing fd.
void unwatchSocket(int fd);

}  // namespace mutual::platform::posix
