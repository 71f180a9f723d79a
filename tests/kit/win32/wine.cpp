#include "kit/wine.h"

#include <windows.h>

namespace mutual::test {

bool runningOnWindows() { return true; }

bool runningUnderWine() {
    // Wine's ntdll exports its version; Windows' does not.
    static const bool underWine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return underWine;
}

}  // namespace mutual::test
