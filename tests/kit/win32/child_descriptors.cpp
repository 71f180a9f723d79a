// No fork on Windows: the suites that ask skip first.
#include "kit/child_descriptors.h"

namespace mutual::test {

std::map<int, std::string> descriptorsOfAChild() { return {}; }

std::map<int, std::string> descriptorsOfThisProcess() { return {}; }

}  // namespace mutual::test
