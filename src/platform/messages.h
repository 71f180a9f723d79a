// The window-message numbers the library uses (WM_CREATE, WM_DESTROY,
// WM_TIMER, WM_USER, FD_READ), for the code above the platform layer: from
// the Windows headers on Windows, whose public headers define none, and from
// mutual/win_types.h elsewhere.
#pragma once

#include "mutual/win_types.h"

#if defined(_WIN32)
#include "platform/win32/module.h"
#endif
