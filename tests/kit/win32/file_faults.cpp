// Windows has neither /dev/full nor per-process limits of file size and
// descriptors: the suites that ask skip first.
#include "kit/file_faults.h"

namespace mutual::test {

bool linkToFullDevice(const std::string&) { return false; }

ChildOutcome runWithFileSizeLimit(std::uint64_t, const std::function<std::string()>&) { return {}; }

bool withoutFreeDescriptors(const std::function<void()>&) { return false; }

}  // namespace mutual::test
