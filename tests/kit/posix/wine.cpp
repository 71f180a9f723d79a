// A POSIX build never runs as a Windows program.
#include "kit/wine.h"

namespace mutual::test {

bool runningOnWindows() { return false; }

bool runningUnderWine() { return false; }

}  // namespace mutual::test
