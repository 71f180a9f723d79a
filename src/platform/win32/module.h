// What the Win32 platform files share: the Windows headers and the instance
// of the module (mutual.dll, or the program it is linked into) that owns the
// library's window classes.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// winsock2.h must come before windows.h.
#include <winsock2.h>
//
#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace mutual::platform::win32 {

inline HINSTANCE moduleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

}  // namespace mutual::platform::win32
