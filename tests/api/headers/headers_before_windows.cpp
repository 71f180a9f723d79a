// Every public header compiles before <winsock2.h> and <windows.h>, and
// leaves none of their macros defined: windows.h then comes whole.
#include "mutual/mutual.h"
#include "mutual/mutual_c.h"

#if defined(_WIN32)
#if defined(WIN32_LEAN_AND_MEAN) || defined(WM_USER) || defined(FD_READ) || defined(STRICT)
#error "a public header defines a macro of the Windows headers"
#endif
#include <winsock2.h>
#include <windows.h>

// commdlg.h is left out under WIN32_LEAN_AND_MEAN.
static_assert(sizeof(OPENFILENAMEA) > 0, "the whole of windows.h");

bool checkHeadersBeforeWindows(CKivMutual& kiv, HWND window) { return kiv.start(window, WM_USER + 1); }
WPARAM wordOf(const mutual::Message& message) { return message.wParam; }
#else
bool checkHeadersBeforeWindows(CKivMutual& kiv, HWND window) { return kiv.start(window, WM_USER + 1); }
#endif
