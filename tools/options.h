// The options that several subcommands share, and the subcommand record
// that main dispatches on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CLI/CLI.hpp"
#include "endpoints.h"
#include "frame_protocol.h"
#include "printer.h"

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
// Without libmosquitto in the build, a bridge that says so.
Command addBridgeCommand(CLI::App& app);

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

// A whole number from min to max, with a message that says so ("1.5 is not a
// whole number from 0 to 255").
CLI::Validator wholeNumber(long long min, long long max);
// A number from 0 to 100, decimals allowed ("150 is not a percentage from 0
// to 100").
CLI::Validator percentage();

struct OutputOptions {
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    bool utc = false;
};

// --json, -v/--verbose, -q/--quiet and --utc.
void addOutputOptions(CLI::App& command, OutputOptions& options);
OutputStyle chosenStyle(const OutputOptions& options);

// How a subcommand ends that a signal or a closed stdout stopped: says so
// ("interrupted by SIGINT after 3 sends" on stderr, an "interrupted" event
// on stdout while it can be written) and answers the exit status: 128 plus
// the signal's number; for a closed stdout 141, or 0 for a run with --count.
// done names what count counts: "sends", "frames".
int endedEarly(Printer& printer, const std::string& done, int count, bool countRun);

// Both throw UsageError.
FrameProtocol chosenProtocol(const LinkOptions& options);
std::optional<SerialTarget> chosenSerial(const LinkOptions& options);

}  // namespace cli
