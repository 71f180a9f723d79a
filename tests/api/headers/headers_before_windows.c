/* The C interface compiles as C99 on its own and before <windows.h>, and
 * leaves none of the Windows headers' macros defined. */
#include "mutual/mutual_c.h"

#if defined(WIN32_LEAN_AND_MEAN) || defined(WM_USER) || defined(FD_READ) || defined(STRICT)
#error "the C interface defines a macro of the Windows headers"
#endif

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>

/* The whole of windows.h: commdlg.h is left out under WIN32_LEAN_AND_MEAN. */
static OPENFILENAMEA openFileName;
static HWND hostWindow;

MutualWindow windowOfHost(void) { return hostWindow != 0 || openFileName.lStructSize != 0 ? hostWindow : 0; }
#endif

int checkHeadersBeforeWindows(MutualExchange* exchange, MutualWindow window) {
    return mutual_exchange_start(exchange, window, 0x0400 + 1);
}
