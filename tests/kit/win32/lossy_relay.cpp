// No relay on Windows: ok() answers false, and the suites that need one skip.
#include "kit/lossy_relay.h"

namespace mutual::test {

LossyRelay::LossyRelay(const std::vector<std::uint16_t>&, const LossyRelayOptions& options)
    : options(options), generator(options.seed) {}

LossyRelay::~LossyRelay() = default;

LossyRelayCounts LossyRelay::counts() const { return {}; }

}  // namespace mutual::test
