/*
 * Gives callers the version compiled into the library, not their header's.
 */
#include "mutual/version.h"

namespace mutual {

const char* libraryVersion() { return MUTUAL_VERSION; }

}  // namespace mutual
