// Every post of the library to a window goes through here, so that a window
// can be closed to posts before it is destroyed: DestroyWindow throws away
// whatever is still queued for the window, and a post that was answered true
// must never vanish that way (it may carry a packet).
#pragma once

#include "platform/win32/module.h"

namespace mutual::platform::win32 {

// PostMessageA, unless the window is closed to posts; false then, for a null
// window, and whenever PostMessageA fails.
bool gatedPost(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// From now on posts to window fail. Once this returns, every post that
// succeeded is in the window's queue. False when it was closed already.
bool closeToPosts(HWND window);

// The window is gone: its handle may be reused by a new window.
void forgetClosed(HWND window);

}  // namespace mutual::platform::win32
