/* The C interface compiles as C99 after <winsock2.h> and <windows.h>: a
 * window of the host is a MutualWindow as it is. */
#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

#include "mutual/mutual_c.h"

#if defined(_WIN32)
int checkHeadersAfterWindows(MutualExchange* exchange, HWND window) {
    return mutual_exchange_start(exchange, window, WM_USER + 1);
}
#else
int checkHeadersAfterWindows(MutualExchange* exchange, MutualWindow window) {
    return mutual_exchange_start(exchange, window, 0x0400 + 1);
}
#endif
