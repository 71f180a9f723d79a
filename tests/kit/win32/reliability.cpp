#include "kit/reliability.h"

#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

namespace mutual::test {

// The process's handles: Wine's /proc view would show its own cached Unix
// descriptors instead.
int openDescriptors() {
    DWORD handles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
}

// The process's threads as Windows lists them: Wine's /proc view is the Unix
// side's and does not follow the program's threads.
int liveThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD process = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace mutual::test
