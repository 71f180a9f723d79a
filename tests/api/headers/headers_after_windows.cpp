// Every public header compiles after <windows.h>, which declares HWND, UINT,
// WPARAM and LPARAM first; none of ours brings winsock2.h, which would
// complain after windows.h.
#if defined(_WIN32)
#include <windows.h>
#endif

#include "mutual/mutual.h"
#include "mutual/mutual_c.h"

bool checkHeadersAfterWindows(CKivMutual& kiv, HWND window, UINT message) { return kiv.start(window, message); }
LPARAM packetOf(const mutual::Message& message) { return message.lParam; }
