// The window-message types the library speaks in. On Windows they are
// declared exactly as <windows.h> declares them (a repeated typedef of the
// same type is allowed), so a host may include this header before or after
// <windows.h> or <winsock2.h>; no Windows header is included and no macro is
// defined. Hosts must not define NO_STRICT: the library's HWND is the strict
// one. Elsewhere they are same-sized stand-ins, with the few message numbers
// the library uses.
#pragma once

#include <cstdint>

struct HWND__;
typedef HWND__* HWND;
typedef unsigned int UINT;

#if defined(_WIN32)
#if defined(_WIN64)
typedef unsigned long long WPARAM;
typedef long long LPARAM;
#else
typedef unsigned int WPARAM;
typedef long LPARAM;
#endif
#else
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;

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
#define FD_READ 0x01
#endif
#endif
