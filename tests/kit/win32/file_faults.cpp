// Windows has neither /dev/full nor a per-process file-size limit: the suites
// that ask skip first.
#include "kit/file_faults.h"

namespace mutual::test {

bool linkToFullDevice(const std::string&) { return false; }

ChildOutcome runWithFileSizeLimit(std::uint64_t, const std::function<std::string()>&) { return {}; }

}  // namespace mutual::test
