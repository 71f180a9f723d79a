// mutual listen: opens UDP and/or a serial line and prints every frame the
// library delivers, and what it drops, until interrupted. The engine
// acknowledges Kiv requests on its own.
#include <iostream>
#include <memory>

#include "host.h"
#include "mutual/metrics.h"
#include "options.h"
#include "usage_error.h"
#include "watch.h"

namespace cli {

namespace {

// Milliseconds given to each host.next call in the loop of runListen. A stop or a lost serial line
// is looked for only after a call that brings no frame.
constexpr int kLookMs = 200;

struct ListenOptions {
    LinkOptions link;
    OutputOptions output;
    WatchOptions watch;
    // 0 stands for no UDP here: the check on --udp admits 1 to 65535, so a user cannot ask for it.
    int udpPort = 0;
    int count = 0;
};

// Sets up the links, then counts deliveries until the wanted count, a stop or a serial hang-up.
// Each of these three ends has its own closing message and exit status.
int runListen(const ListenOptions& options) {
    Printer printer(std::cout, std::cerr, chosenStyle(options.output));
    const FrameProtocol protocol = chosenProtocol(options.link);
    const std::optional<SerialTarget> serial = chosenSerial(options.link);
    if (options.udpPort == 0 && !serial) {
        throw UsageError("say what to listen on: --udp PORT and/or --serial LINE");
    }
    // The UDP port stays empty, not 0, for a serial-only run; the text built for the start message
    // relies on that too.
    Links links{std::nullopt, serial, options.link.baud};
    if (options.udpPort != 0) {
        links.udpPort = static_cast<std::uint16_t>(options.udpPort);
    }
    Host host(protocol, printer);
    const std::unique_ptr<PcapWriter> capture = openCapture(options.watch, printer);
    // The host gets a plain pointer while this function keeps the ownership. It is set before
    // open, so the capture is in place when the first frame can arrive.
    host.setCapture(capture.get());
    const std::string logFolder = host.open(links, options.link.logDir);
    // The callback holds host by reference. Declared after host, the server is destroyed before
    // it, so the reference stays valid for the server's whole life.
    const std::unique_ptr<MetricsServer> metrics =
        serveMetrics(options.watch, printer, [&host] { return mutual::metricsText(host.counters()); });
    const std::optional<std::uint16_t>& udpPort = links.udpPort;

    std::string where;
    if (udpPort) {
        where = "UDP port " + std::to_string(*udpPort);
    }
    if (serial) {
        where += (where.empty() ? "" : " and ") + serial->label + " at " + std::to_string(options.link.baud) + " baud";
    }
    printer.info("listening for " + protocol.name() + " frames on " + where + "; logs in " + logFolder +
                 "; Ctrl+C ends");
    int frames = 0;
    // What the summary adds: lost log lines, the capture.
    auto more = [&] { return host.logSummary() + captureSummary(capture.get(), options.watch); };
    while (options.count == 0 || frames < options.count) {
        Delivery delivery;
        // A delivered frame is counted before any stop is looked at, so with --count 3 a third
        // frame ends the loop normally even if a stop came in meanwhile.
        if (host.next(&delivery, kLookMs)) {
            ++frames;
        } else if (host.stopped()) {
            const std::string said = more();
            // Without lost log lines or a capture to report there is nothing to add, and
            // endedEarly gives the count alone.
            if (!said.empty()) {
                printer.notice("listen: " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + said);
            }
            return endedEarly(printer, frames == 1 ? "frame" : "frames", frames, options.count > 0);
        } else if (host.serialLineLost()) {
            // A hang-up ends the run even if a UDP port is open as well.
            printer.notice("serial line " + serial->label + " hung up after " + std::to_string(frames) +
                           (frames == 1 ? " frame" : " frames") + more());
            return kExitGivenUp;
        }
    }
    printer.info("listen: " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + more());
    return kExitAnswered;
}

}  // namespace

Command addListenCommand(CLI::App& app) {
    // The parser writes into these fields after this function has returned; the shared pointer
    // captured by the returned callback keeps them alive until the command runs.
    auto options = std::make_shared<ListenOptions>();
    CLI::App* command =
        app.add_subcommand("listen", "Print every frame received over UDP and/or a serial line until interrupted");
    command->add_option("--udp", options->udpPort, "Local UDP port to listen on")->check(wholeNumber(1, 65535));
    addSerialOptions(*command, options->link, "Serial line to listen on");
    addProtocolOptions(*command, options->link);
    command->add_option("--count", options->count, "End after this many frames; 0 runs until interrupted")
        ->check(wholeNumber(0, 1000000000));
    addLogDirOption(*command, options->link);
    addWatchOptions(*command, options->watch);
    addOutputOptions(*command, options->output);
    return Command{command, [options] { return runListen(*options); }};
}

}  // namespace cli
