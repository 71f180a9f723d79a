#include "options.h"

#include <limits>

#include "usage_error.h"

namespace cli {

void addProtocolOptions(CLI::App& command, LinkOptions& options) {
    command.add_option("--protocol", options.protocol, "Frame protocol: kiv or custom")
        ->check(CLI::IsMember({"kiv", "custom"}))
        ->capture_default_str();
    command.add_option("--type", options.type, "Protocol type (byte 3) of custom frames, 0 to 255")
        ->check(CLI::Range(0, 255));
}

CLI::Option* addSerialOptions(CLI::App& command, LinkOptions& options, const std::string& help) {
    CLI::Option* serial = command.add_option("--serial", options.serial, help + ": COMn or a device path");
    command.add_option("--baud", options.baud, "Baud rate of the serial line")
        ->check(CLI::Range(1u, std::numeric_limits<unsigned>::max()))
        ->capture_default_str();
    return serial;
}

void addLogDirOption(CLI::App& command, LinkOptions& options) {
    command.add_option("--log-dir", options.logDir,
                       "Folder in which the daily log folder (kivLog or customLog) is made; default: here");
}

FrameProtocol chosenProtocol(const LinkOptions& options) {
    if (options.protocol == "custom") {
        if (options.type < 0) {
            throw UsageError("--protocol custom needs --type N, the protocol type of its frames");
        }
        return FrameProtocol::custom(static_cast<std::uint8_t>(options.type));
    }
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
