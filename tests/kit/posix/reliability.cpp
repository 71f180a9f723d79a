/*
 * Counts descriptors and threads by listing this process's /proc folders.
 */
#include "kit/reliability.h"

namespace mutual::test {

int openDescriptors() { return folderEntries("/proc/self/fd"); }

int liveThreads() { return folderEntries("/proc/self/task"); }

}  // namespace mutual::test
