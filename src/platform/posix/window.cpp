#include "platform/window.h"

#include <utility>

#include "platform/posix/window_table.h"

namespace mutual::platform {

using posix::Window;

namespace {

// After WM_DESTROY: no post is accepted any more, and those that were accepted
// in the meantime still reach the handler, in order (a packet may travel in
// one). A repeated stop request is not among them.
void finishWindow(HWND handle, Window& window) {
    for (const Message& message : window.queue.refuseAndDrain()) {
        window.handler->handleWindowMessage(handle, message.message, message.wParam, message.lParam);
    }
    posix::removeWindow(handle);
    window.queue.close();
}

}  // namespace

HWND createThreadWindow(WindowHandler* handler) {
    if (handler == nullptr) {
        return nullptr;
    }
    HWND handle = posix::addWindow(handler);
    if (handle != nullptr) {
        handler->handleWindowMessage(handle, WM_CREATE, 0, 0);
    }
    return handle;
}

int runWindowLoop(HWND handle) {
    posix::WindowRef window = posix::findWindow(handle);
    if (!window || window->handler == nullptr) {
        return -1;
    }
    Message message;
    while (window->queue.take(&message, std::nullopt)) {
        window->handler->handleWindowMessage(handle, message.message, message.wParam, message.lParam);
        if (message.message == WM_DESTROY) {
            finishWindow(handle, *window);
            return 0;
        }
    }
    posix::removeWindow(handle);  // destroyed from outside
    return 0;
}

namespace {

// The deferred wake-up of this thread's posts: how deep the scopes are, and
// the window posted to since the last wake-up (held, so that it can still be
// woken however it ends meanwhile).
struct PendingWake {
    int depth = 0;
    posix::WindowRef window;

    void wakeNow() {
        if (window) {
            window->queue.wakeOwner();
            window.reset();
        }
    }
};

thread_local PendingWake pendingWake;

}  // namespace

DeferredWakes::DeferredWakes() { ++pendingWake.depth; }

DeferredWakes::~DeferredWakes() {
    if (--pendingWake.depth == 0) {
        pendingWake.wakeNow();
    }
}

bool postWindowMessage(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    posix::WindowRef window = posix::findWindow(handle);
    if (!window) {
        return false;
    }
    if (pendingWake.depth == 0 || message == WM_DESTROY) {
        return window->queue.post(message, wParam, lParam);
    }
    if (pendingWake.window != window) {
        pendingWake.wakeNow();
        pendingWake.window = std::move(window);
    }
    return pendingWake.window->queue.post(message, wParam, lParam, false);
}

unsigned int windowRoom(HWND handle) {
    posix::WindowRef window = posix::findWindow(handle);
    return window ? window->queue.room() : kRoomUnknown;
}

bool windowExists(HWND handle) { return posix::findWindow(handle) != nullptr; }

bool windowOwnedByCallingThread(HWND handle) {
    posix::WindowRef window = posix::findWindow(handle);
    return window && window->owner == currentThreadId();
}

bool setWindowTimer(HWND handle, UINT id, unsigned int periodMs) {
    posix::WindowRef window = posix::findWindow(handle);
    return window && window->queue.setTimer(id, periodMs);
}

bool killWindowTimer(HWND handle, UINT id) {
    posix::WindowRef window = posix::findWindow(handle);
    return window && window->queue.killTimer(id);
}

}  // namespace mutual::platform
