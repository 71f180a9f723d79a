// mutual: talk to terminal devices over UDP and serial lines from the
// command line. Exit status 0 done, 1 a request given up, 2 bad usage or a
// transport that does not open.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "mutual/version.h"
#include "options.h"
#include "os.h"
#include "usage_error.h"

namespace {

// One line, whatever the message holds.
void printError(const std::string& who, const std::string& message) {
    // Works on a copy in which each line break becomes a blank, so "\r\n" leaves two.
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    std::cerr << who << ": " << line << std::endl;
}

std::string nameOf(const CLI::App& app) {
    // Without arguments get_subcommands gives the subcommands that were parsed, so the loop
    // returns on its first pass, or is skipped when parsing stopped before one was recognised.
    for (const CLI::App* command : app.get_subcommands()) {
        return "mutual " + command->get_name();
    }
    return "mutual";
}

}  // namespace

int cli::toolMain(int argc, char** argv) {
    cli::os::prepareConsole();
    cli::os::catchSignals();
    CLI::App app{"mutual: talk to terminal devices over UDP and RS-232 serial lines with the mutual library"};
    app.name("mutual");
    app.set_version_flag("--version", std::string("mutual ") + mutual::libraryVersion(),
                         "Print the library's version and exit");
    app.require_subcommand(1);
    // Registered before parsing, since the parser only knows subcommands already added to it.
    std::vector<cli::Command> commands = {cli::addSendCommand(app), cli::addListenCommand(app), cli::addSimCommand(app),
                                          cli::addDemoCommand(app), cli::addLogCommand(app),
                                          cli::addBridgeCommand(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // The parser reports help and version requests as exceptions too, with exit code 0;
        // app.exit prints their text and returns that code.
        if (error.get_exit_code() == 0) {
            return app.exit(error);  // --help, --version
        }
        // "mutual snd" gets the list of choices, while "mutual --snd" keeps the parser's own
        // message. The argc test guards the read of argv[1].
        const bool unknownCommand = app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-';
        printError(nameOf(app), unknownCommand ? "unknown subcommand '" + std::string(argv[1]) +
                                                     "': choose send, listen, sim, demo, log or bridge"
                                               : std::string(error.what()));
        return cli::kExitUsage;
    }
    try {
        for (const cli::Command& command : commands) {
            // Exactly one subcommand is required, so one command runs and its result becomes the
            // exit status.
            if (command.parser->parsed()) {
                return command.run();
            }
        }
    } catch (const cli::UsageError& error) {
        printError(nameOf(app), error.what());
    } catch (const std::exception& error) {
        // Falls through to the return below, so a failure while running ends with the same status
        // as bad usage.
        printError(nameOf(app), error.what());
    }
    return cli::kExitUsage;
}
