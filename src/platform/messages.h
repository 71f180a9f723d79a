// The window-message numbers the library uses (WM_CREATE, WM_DESTROY,
// WM_TIMER, WM_USER, FD_READ), for the code above the platform layer, with no
// header of the system: the layers above the platform never see <windows.h>.
// On Windows each is defined exactly as the system's headers (winuser.h,
// winsock2.h) define it, so a file of the platform may include both in either
// order (a macro defined again with the same tokens is allowed). Elsewhere
// mutual/win_types.h has the same numbers for applications.
#pragma once

#include "mutual/win_types.h"

#ifndef WM_CREATE
#define WM_CREATE 0x0001
#endif
#ifndef WM_DESTROY
#define WM_DESTROY 0x0002
#endif
#ifndef WM_TIMER
#define WM_TIMER 0x0113
#endif
#ifndef WM_USER
#define WM_USER 0x0400
#endif
#ifndef FD_READ
#if defined(_WIN32)
#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#else
#define FD_READ 0x01
#endif
#endif
