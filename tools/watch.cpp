/*
 * Turns the --pcap and --metrics options into a running capture and endpoint. addWatchOptions
 * binds both texts to a WatchOptions, which must outlive the command line's parsing, and
 * openCapture and serveMetrics read it afterwards. An empty text means the option is off and gives
 * a null pointer, which captureSummary accepts. The caller owns what the two functions return.
 */
#include "watch.h"

#include "usage_error.h"

namespace cli {

namespace {

// Takes one part per turn and counts them at the last: "1.2.3" ends with three and fails, and
// "1.2.3.4." fails on the empty part after its final dot.
bool isDottedQuad(const std::string& text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The size and digit tests come first, so stoi gets one to three digits and can't throw.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            return parts == 4;
        }
        start = dot + 1;
    }
}

}  // namespace

MetricsAddress parseMetricsAddress(const std::string& text) {
    const std::string problem =
        "bad --metrics '" + text + "': expected HOST:PORT, e.g. 127.0.0.1:9464 (port 0 picks a free one)";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw UsageError(problem);
    }
    MetricsAddress address;
    address.host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // Replaced before the check below, which accepts only numeric addresses.
    if (address.host == "localhost") {
        address.host = "127.0.0.1";
    }
    // At most five digits reach stoi, so 99999 is the largest value it sees, and the 65535 limit
    // keeps the cast below lossless.
    if (!isDottedQuad(address.host) || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw UsageError(problem);
    }
    address.port = static_cast<std::uint16_t>(std::stoi(port));
    return address;
}

void addWatchOptions(CLI::App& command, WatchOptions& options) {
    command.add_option("--pcap", options.pcap,
                       "Write every frame in and out to this capture file (pcap) for Wireshark or tshark");
    command
        .add_option("--metrics", options.metrics,
                    "Serve the counters for Prometheus at http://HOST:PORT/metrics, e.g. 127.0.0.1:9464 (port 0 "
                    "picks a free one)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // CLI11 takes a non-empty string as the failure message, so the exception is
                // turned into one here. The parsed address is dropped; options.metrics keeps the
                // text as typed.
                try {
                    parseMetricsAddress(text);
                } catch (const UsageError& error) {
                    return error.what();
                }
                return std::string();
            },
            "HOST:PORT"));
}

std::unique_ptr<PcapWriter> openCapture(const WatchOptions& options, Printer& printer) {
    if (options.pcap.empty()) {
        return nullptr;
    }
    auto capture = std::make_unique<PcapWriter>(options.pcap);
    // Reached only once the writer has been constructed, so a file that can't be made is not
    // announced.
    printer.info("capturing every frame in and out to " + options.pcap);
    return capture;
}

std::unique_ptr<MetricsServer> serveMetrics(const WatchOptions& options, Printer& printer,
                                            MetricsServer::Render render) {
    if (options.metrics.empty()) {
        return nullptr;
    }
    auto server = std::make_unique<MetricsServer>(options.metrics, std::move(render));
    printer.info("metrics on " + server->url());
    return server;
}

std::string captureSummary(const PcapWriter* capture, const WatchOptions& options) {
    if (capture == nullptr) {
        return "";
    }
    // A failure replaces the packet count altogether.
    const std::string failure = capture->failure();
    if (!failure.empty()) {
        return "; " + failure;
    }
    const int packets = capture->packets();
    return "; " + std::to_string(packets) + (packets == 1 ? " packet in " : " packets in ") + options.pcap;
}

std::string metricFamily(const std::string& name, const std::string& type, const std::string& help,
                         unsigned long long value) {
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

}  // namespace cli
