// The message-window calls offered to the application, on real windows: a
// hidden message-only window owned by the calling thread, whose posted
// messages the owner takes with getMessage.
#include "mutual/message_window.h"

#include <chrono>

#include "platform/win32/module.h"
#include "platform/win32/post_gate.h"
#include "platform/window.h"

namespace mutual {
namespace {

constexpr char kClassName[] = "mutual_message_window";

// A destroy asked for from another thread: the owner carries it out the next
// time it takes or dispatches a message.
UINT destroyRequestMessage() {
    static const UINT message = RegisterWindowMessageA("mutual_destroy_message_window");
    return message;
}

bool isDestroyRequest(UINT message) { return message != 0 && message == destroyRequestMessage(); }

LRESULT CALLBACK messageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (isDestroyRequest(message)) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_NCDESTROY) platform::win32::forgetClosed(window);
    return DefWindowProcA(window, message, wParam, lParam);
}

bool registerClass() {
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = messageWindowProc;
        windowClass.hInstance = platform::win32::moduleInstance();
        windowClass.lpszClassName = kClassName;
        return RegisterClassA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

bool isOurs(HWND window) {
    char name[sizeof kClassName + 1] = {};
    return GetClassNameA(window, name, sizeof name) > 0 && lstrcmpA(name, kClassName) == 0;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up so that a wait never ends
// early; INFINITE for a wait without limit.
DWORD remainingMs(Clock::time_point deadline, bool unlimited) {
    if (unlimited) return INFINITE;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

HWND createMessageWindow() {
    if (!registerClass()) return nullptr;
    return CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, platform::win32::moduleInstance(),
                           nullptr);
}

bool destroyMessageWindow(HWND window) {
    if (window == nullptr || !IsWindow(window) || !isOurs(window)) return false;
    // A destroy already under way (asked for from another thread) is the first.
    if (!platform::win32::closeToPosts(window)) return false;
    // Only the owning thread can destroy a window: another thread asks it to.
    if (platform::windowOwnedByCallingThread(window) || !PostMessageA(window, destroyRequestMessage(), 0, 0)) {
        DestroyWindow(window);
    }
    return true;
}

bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return platform::postWindowMessage(window, message, wParam, lParam);
}

// Takes the window's messages only, in queue order: the messages of the
// thread's other windows stay queued for whoever takes or dispatches them (an
// application may wait on several of these windows in turn). A quit request
// met on the way is put back for the thread's own loop.
bool getMessage(HWND window, Message* message, int timeoutMs) {
    if (message == nullptr || !platform::windowOwnedByCallingThread(window)) return false;
    const bool unlimited = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
    bool quitSeen = false;
    WPARAM quitCode = 0;
    bool found = false;
    for (;;) {
        MSG next;
        while (!found && PeekMessageA(&next, window, 0, 0, PM_REMOVE)) {
            if (next.message == WM_QUIT) {
                quitSeen = true;
                quitCode = next.wParam;
            } else if (isDestroyRequest(next.message)) {
                DestroyWindow(window);
            } else {
                *message = Message{next.message, next.wParam, next.lParam};
                found = true;
            }
        }
        if (found || !IsWindow(window)) break;
        DWORD wait = remainingMs(deadline, unlimited);
        if (wait == 0) break;
        // Wakes for input that came after the look above, not for what the
        // other windows still have queued, so it never spins on that.
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, 0);
    }
    if (quitSeen) PostQuitMessage(static_cast<int>(quitCode));
    return found;
}

}  // namespace mutual
