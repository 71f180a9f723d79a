// The suites that run programs beside them do so on POSIX only: here nothing
// starts, and every wait answers at once.
#include "kit/child_process.h"

namespace mutual::test {

ChildProcess::ChildProcess(const std::string&, const std::vector<std::string>&, const std::string&,
                           const std::string&, const std::string&, const std::string&, int) {}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::wait(int) { return false; }

bool ChildProcess::hasEnded() const { return true; }

void ChildProcess::stop(int, int) {}

}  // namespace mutual::test
