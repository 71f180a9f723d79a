// Message windows for the application: make one, hand its handle to the
// library (start/open), and take what the library posts on a thread of your
// choice.
#pragma once

#include <cstddef>

#include "mutual/export.h"
#include "mutual/win_types.h"

namespace mutual {

// One posted message.
struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Makes a message window owned by the calling thread. Posts to it never block;
// its queue holds 10,000 entries and a post that does not fit fails.
// Answers null on failure.
MUTUAL_API HWND createMessageWindow();

// Destroys a window made by createMessageWindow. Later posts to it fail
// cleanly; messages still queued are discarded (packets in them are not
// returned: drain the window first). Answers false, doing nothing, for a
// window it did not make or that is destroyed already.
MUTUAL_API bool destroyMessageWindow(HWND window);

// Posts a message; answers false when the window is unknown, destroyed or full.
MUTUAL_API bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Takes the oldest message of the window. Waits up to timeoutMs milliseconds
// (a negative value waits without limit). Answers false on time-out or when
// the window is unknown or destroyed, and at once, taking nothing, on any
// thread but the window's owner (the one that made it).
MUTUAL_API bool getMessage(HWND window, Message* message, int timeoutMs = -1);

// Takes every message the window holds, up to capacity, oldest first, in one
// call: waits up to timeoutMs for the first as getMessage does, then takes
// what else is queued without waiting. Answers how many were taken: 0 on
// time-out, for a capacity of 0, and when the window is unknown or
// destroyed. Call it on the window's owning thread.
MUTUAL_API std::size_t getMessages(HWND window, Message* messages, std::size_t capacity, int timeoutMs = -1);

// Maps a COM number (1 to 255) to a device path, e.g. a USB adapter or a
// pseudo-terminal. Without a mapping, COM n is /dev/ttyS<n-1> on POSIX and
// "COMn" on Windows. A null or empty path removes the mapping. Answers false
// for a number outside 1 to 255 and for a path longer than the system opens
// (259 bytes on Windows, PATH_MAX - 1 elsewhere).
MUTUAL_API bool setSerialDevicePath(unsigned int comNumber, const char* path);

}  // namespace mutual
