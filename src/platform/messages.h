// The window-message numbers the library uses (WM_CREATE, WM_DESTROY,
// WM_TIMER, WM_USER, FD_READ), for the code above the platform layer, with no
// header of the system: the layers above the platform never see <windows.h>.
// Elsewhere mutual/win_types.h has them for applications too. On Windows they
// are defined here with exactly the tokens of the system's headers (winuser.h,
// winsock2.h), so that a file of the platform may include both in either
// order: a macro defined again with the same tokens is allowed.
#pragma once

#include "mutual/win_types.h"

#if defined(_WIN32)
#ifndef WM_CREATE
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#endif
#ifndef FD_READ
#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#endif
#endif
