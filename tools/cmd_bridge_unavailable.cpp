// mutual bridge in a build without libmosquitto (the Windows cross-build):
// the subcommand is there and says why it cannot run.
#include "options.h"
#include "usage_error.h"

namespace cli {

Command addBridgeCommand(CLI::App& app) {
    CLI::App* command = app.add_subcommand("bridge", "Bridge devices to an MQTT broker (not in this build)");
    command->allow_extras();
    return Command{command, []() -> int {
                       throw UsageError("this build has no MQTT bridge: it was made without libmosquitto");
                   }};
}

}  // namespace cli
