// The process-wide table of message windows. A handle is an opaque id, never
// reused, looked up here on every use: a post to a destroyed or unknown window
// finds nothing and fails, instead of touching freed memory.
//
// The look-up takes no lock shared by the windows: a handle names a slot and
// the slot's lifetime (its generation); a user pins the slot's window by
// counting itself in the slot's own atomic word, which fails once the window
// was removed or the slot serves a later window. The window is destroyed by
// whoever lets go of it last, and the slot is only then free for another.
#pragma once

#include <cstddef>
#include <cstdint>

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

struct WindowSlot;

// A counted use of a window: the window lives at least as long as this.
class WindowRef {
public:
    WindowRef() = default;
    explicit WindowRef(WindowSlot* slot) : slot(slot) {}
    ~WindowRef() { reset(); }
    WindowRef(WindowRef&& other) noexcept : slot(other.slot) { other.slot = nullptr; }
    WindowRef& operator=(WindowRef&& other) noexcept;
    WindowRef(const WindowRef&) = delete;
    WindowRef& operator=(const WindowRef&) = delete;

    explicit operator bool() const { return slot != nullptr; }
    Window* get() const;
    Window* operator->() const { return get(); }
    Window& operator*() const { return *get(); }
    bool operator==(const WindowRef& other) const { return slot == other.slot; }
    bool operator!=(const WindowRef& other) const { return slot != other.slot; }
    bool operator==(std::nullptr_t) const { return slot == nullptr; }
    bool operator!=(std::nullptr_t) const { return slot != nullptr; }
    void reset();

private:
    WindowSlot* slot = nullptr;
};

// Makes a window and files it; null when it cannot be made.
HWND addWindow(WindowHandler* handler);
// The window of the handle; empty for an unknown or removed one.
WindowRef findWindow(HWND handle);
// Takes the window out of the table: later look-ups fail. The window itself
// lives on until its last user lets go.
WindowRef removeWindow(HWND handle);

// Sends fd's read notifications to window as message (replacing any earlier
// window of fd); false for an unknown or closing window.
bool watchSocket(int fd, HWND window, UINT message);
// Stops fd's notifications, wherever they went. Call it before closing fd.
void unwatchSocket(int fd);

}  // namespace mutual::platform::posix
