/*
 * Declares the command-line options that subcommands share and turns the parsed values into what
 * the engine and the printer take. The add functions bind each option to a field of a caller's
 * struct, so that struct has to outlive the parsing. Validators reject malformed single values
 * while parsing; the chosen functions run afterwards and settle what depends on several options
 * together. endedEarly() gives the exit status of a run that was cut short.
 */
#include "options.h"

#include <limits>

#include "os.h"
#include "usage_error.h"

namespace cli {

void addProtocolOptions(CLI::App& command, LinkOptions& options) {
    command.add_option("--protocol", options.protocol, "Frame protocol: kiv or custom")
        ->check(CLI::IsMember({"kiv", "custom"}))
        ->capture_default_str();
    // The range check keeps negative values out, so the default of -1 can only mean that --type
    // was not given; chosenProtocol() relies on that.
    command.add_option("--type", options.type, "Protocol type (byte 3) of custom frames, 0 to 255")
        ->check(wholeNumber(0, 255));
}

CLI::Option* addSerialOptions(CLI::App& command, LinkOptions& options, const std::string& help) {
    CLI::Option* serial = command.add_option("--serial", options.serial, help + ": COMn or a device path");
    command.add_option("--baud", options.baud, "Baud rate of the serial line")
        ->check(wholeNumber(1, std::numeric_limits<unsigned>::max()))
        ->capture_default_str();
    // Handed back so that the caller can attach further rules to the option.
    return serial;
}

void addLogDirOption(CLI::App& command, LinkOptions& options) {
    command.add_option("--log-dir", options.logDir,
                       "Folder in which the daily log folder (kivLog or customLog) is made; default: here");
}

CLI::Validator wholeNumber(long long min, long long max) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            const std::string problem = text + " is not a whole number from " + range;
            // Skips one leading minus. A lone "-" then has no digits left and is refused, as is
            // empty text.
            const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
            // At most 12 digits get through, which always fit a long long, so std::stoll below
            // cannot throw. Leading zeros count towards the 12.
            if (text.size() == start || text.size() - start > 12 ||
                text.find_first_not_of("0123456789", start) != std::string::npos) {
                return problem;
            }
            const long long value = std::stoll(text);
            // For CLI11 an empty string means accepted, and other text is the error it shows.
            return value < min || value > max ? problem : std::string();
        },
        "INT in " + range);
}

CLI::Validator percentage() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const std::string problem = text + " is not a percentage from 0 to 100";
            // Lets through only what std::stod can read: digits with at most one point. "5." and
            // ".5" pass; "1.2.3", "-1", "1e2", "nan" and a lone "." do not.
            if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789.") != std::string::npos ||
                text.find('.') != text.rfind('.') || text == ".") {
                return problem;
            }
            const double value = std::stod(text);
            return value < 0 || value > 100 ? problem : std::string();
        },
        "PERCENT from 0 to 100");
}

void addOutputOptions(CLI::App& command, OutputOptions& options) {
    command.add_flag("--json", options.json, "One JSON object per event and line (JSON Lines) on stdout");
    CLI::Option* verbose =
        command.add_flag("-v,--verbose", options.verbose, "Also show the bytes of what the engine dropped");
    // The exclusion makes -q together with -v a parse error, so chosenStyle() needs no rule for
    // the pair.
    command.add_flag("-q,--quiet", options.quiet, "Show only the outcomes")->excludes(verbose);
    command.add_flag("--utc", options.utc, "Time stamps in UTC instead of local time");
}

OutputStyle chosenStyle(const OutputOptions& options) {
    OutputStyle style;
    style.json = options.json;
    // 0 shows only outcomes, 1 is the default and 2 adds the bytes of what was dropped.
    style.verbosity = options.quiet ? 0 : options.verbose ? 2 : 1;
    style.utc = options.utc;
    return style;
}

// Without a recorded signal the cause is taken to be a closed stdout, and nothing is printed. With
// one, the notice is given in either style and the event only under --json; SIGINT, number 2, then
// yields status 130.
int endedEarly(Printer& printer, const std::string& done, int count, bool countRun) {
    const int signal = os::caughtSignal();
    const std::string summary = std::to_string(count) + " " + done;
    if (signal != 0) {
        Event event;
        event.kind = "interrupted";
        event.level = kOutcomeLevel;
        event.text = "interrupted by " + os::signalName(signal) + " after " + summary;
        event.extra["signal"] = os::signalName(signal);
        event.extra["count"] = count;
        if (printer.style().json) {
            printer.event(event);
        }
        printer.notice(event.text);
        return 128 + signal;
    }
    return countRun ? kExitAnswered : os::kBrokenPipeStatus;
}

FrameProtocol chosenProtocol(const LinkOptions& options) {
    if (options.protocol == "custom") {
        // Type 0 is valid, so only a negative value counts as missing.
        if (options.type < 0) {
            throw UsageError("--protocol custom needs --type N, the protocol type of its frames");
        }
        return FrameProtocol::custom(static_cast<std::uint8_t>(options.type));
    }
    // Refused rather than ignored, so that a user who forgot --protocol custom does not send Kiv
    // frames unawares.
    if (options.type >= 0) {
        throw UsageError("--type belongs to --protocol custom; Kiv frames have no protocol type");
    }
    return FrameProtocol::kiv();
}

std::optional<SerialTarget> chosenSerial(const LinkOptions& options) {
    if (options.serial.empty()) {
        return std::nullopt;
    }
    return parseSerialTarget(options.serial);
}

}  // namespace cli
