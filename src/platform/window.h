// Message windows: FIFO queues of (message, wParam, lParam) owned by one
// thread, with timers and socket read notifications. The only way threads
// hand work to each other.
#pragma once

#include "mutual/message_window.h"
#include "mutual/win_types.h"
#include "platform/messages.h"

namespace mutual::platform {

// Receives every message of a thread window on its owning thread, WM_CREATE
// (during createThreadWindow) and WM_DESTROY included.
class WindowHandler {
public:
    virtual void handleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;

protected:
    ~WindowHandler() = default;
};

// Makes a window owned by the calling thread whose messages go to handler.
// handler receives WM_CREATE with the new handle before this returns.
// Answers null on failure.
HWND createThreadWindow(WindowHandler* handler);

// Runs the calling thread's message loop for a window of createThreadWindow:
// every posted message, timer tick and socket notification goes to the
// handler, one at a time, in order, until WM_DESTROY has been handled. The
// window is then destroyed (later posts fail) and 0 is answered.
int runWindowLoop(HWND window);

// Posts without ever blocking; false for an unknown, destroyed or full window.
// A thread window takes WM_DESTROY even when full, so that its loop can always
// be told to end.
bool postWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// While one lives on a thread, the posts that thread makes are queued at
// once, but the window's owner is woken only when the outermost one ends (or
// when a post goes to another window): a burst of posts then costs one
// wake-up, made after the caller's more urgent work, such as writing the
// acknowledgements of what it posted. Where a post always wakes the owner
// (Windows, the simulation), it changes nothing.
class DeferredWakes {
public:
    DeferredWakes();
    ~DeferredWakes();
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;
};

// How many more posts the window takes before it is full, where the platform
// can tell (the POSIX queue); kRoomUnknown where it cannot (Windows) and for
// a window that does not exist.
constexpr unsigned int kRoomUnknown = 0xFFFFFFFFu;
unsigned int windowRoom(HWND window);

// The window exists: not destroyed, and not an unknown handle. A handle
// that answers false never answers true again.
bool windowExists(HWND window);
// The window exists and the calling thread owns it (made it).
bool windowOwnedByCallingThread(HWND window);

// Every periodMs milliseconds while the loop runs, WM_TIMER with wParam id
// reaches the window (one pending tick at most, as Windows coalesces them).
// Periods below 10 ms are raised to 10 ms; the same id replaces the timer.
bool setWindowTimer(HWND window, UINT id, unsigned int periodMs);
bool killWindowTimer(HWND window, UINT id);

// getMessages where a queue cannot hand out its messages at once: the first
// with getMessage's wait, then one getMessage without waiting each, while
// messages wait.
std::size_t takeOneByOne(HWND window, Message* messages, std::size_t capacity, int timeoutMs);

}  // namespace mutual::platform
