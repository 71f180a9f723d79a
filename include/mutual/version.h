// The library's version, "MAJOR.MINOR.PATCH", as the build set it (the same
// as in mutual.pc and the CMake package).
#pragma once

#include "mutual/export.h"

namespace mutual {

// A static text; never null.
MUTUAL_API const char* libraryVersion();

}  // namespace mutual
