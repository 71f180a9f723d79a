// The options that several subcommands share, and the subcommand record
// that main dispatches on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CLI/CLI.hpp"
#include "endpoints.h"
#include "frame_protocol.h"

namespace cli {

// A subcommand: its parser, and what runs once it was chosen (answers the
// exit status; throws UsageError).
struct Command {
    CLI::App* parser;
    std::function<int()> run;
};

Command addSendCommand(CLI::App& app);
Command addListenCommand(CLI::App& app);
Command addSimCommand(CLI::App& app);
Command addDemoCommand(CLI::App& app);
Command addLogCommand(CLI::App& app);

struct LinkOptions {
    std::string protocol = "kiv";
    int type = -1;       // protocol type of custom frames
    std::string serial;  // COMn or a device path
    unsigned baud = 9600;
    std::string logDir;
};

// --protocol kiv|custom and --type N.
void addProtocolOptions(CLI::App& command, LinkOptions& options);
// --serial LINE and --baud N.
CLI::Option* addSerialOptions(CLI::App& command, LinkOptions& options, const std::string& help);
// --log-dir DIR.
void addLogDirOption(CLI::App& command, LinkOptions& options);

// Both throw UsageError.
FrameProtocol chosenProtocol(const LinkOptions& options);
std::optional<SerialTarget> chosenSerial(const LinkOptions& options);

}  // namespace cli
