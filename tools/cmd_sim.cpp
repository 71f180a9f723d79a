// mutual sim: a simulated terminal device on UDP and/or a serial line that
// answers requests, can drop a share of them, and prints what it sees.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "options.h"
#include "os.h"
#include "simulator.h"
#include "mutual/metrics.h"
#include "usage_error.h"
#include "watch.h"

namespace cli {

namespace {

struct SimOptions {
    LinkOptions link;
    // -1 means no UDP, because 0 is a valid choice here and picks a free port.
    int udpPort = -1;
    DropPolicy policy;
    std::vector<std::string> replies;
    int count = 0;
    int delayMs = 0;
    OutputOptions output;
    WatchOptions watch;
};

// "07=08 00 01 00 00 00 87 00": command type in hex, then the frame.
void addReply(Simulator& simulator, const FrameProtocol& protocol, const std::string& text) {
    // Splits at the first equals sign; in "07=08 00 01" the command type is "07" and the rest is
    // the frame.
    const std::size_t equals = text.find('=');
    const std::string problem = "bad --reply '" + text + "': expected CMD=FRAME, the command type in hex";
    if (equals == std::string::npos || equals == 0) {
        throw UsageError(problem);
    }
    Frame cmdType;
    try {
        cmdType = parseHexFrame(text.substr(0, equals));
    } catch (const UsageError&) {
        // The hex parser's own message would speak of a frame, so it is replaced by one that shows
        // the expected form of --reply.
        throw UsageError(problem);
    }
    // The command type is a single byte, so "07 08=..." is refused although it is valid hex.
    if (cmdType.size() != 1) {
        throw UsageError(problem);
    }
    // An error in the frame half is not caught here and reaches the user with the parser's own
    // message.
    Frame reply = parseHexFrame(text.substr(equals + 1));
    // Prepared once at the start, so the stored reply already has its checksum where the protocol
    // uses one.
    protocol.prepare(reply, true);
    simulator.setReply(cmdType[0], reply);
}

// Configures the simulator, opens its lines, starts it and then only watches: the answering is
// done by the simulator's threads while this one polls for a reason to end.
int runSim(const SimOptions& options) {
    Printer printer(std::cout, std::cerr, chosenStyle(options.output));
    const FrameProtocol protocol = chosenProtocol(options.link);
    const std::optional<SerialTarget> serial = chosenSerial(options.link);
    if (options.udpPort < 0 && !serial) {
        throw UsageError("say where the device is: --udp PORT and/or --serial LINE");
    }
    Simulator simulator(protocol, printer);
    // Policy, delay and replies are all set before start, so the device has its full behaviour
    // from the first request on.
    simulator.setPolicy(options.policy);
    simulator.setDelay(options.delayMs);
    for (const std::string& reply : options.replies) {
        addReply(simulator, protocol, reply);
    }
    const std::string device = "sim: " + protocol.name() + " device on ";
    if (options.udpPort >= 0) {
        simulator.openUdp(static_cast<std::uint16_t>(options.udpPort));
    }
    if (serial) {
        simulator.openSerial(serial->device, serial->label, options.link.baud);
    }
    const std::unique_ptr<PcapWriter> capture = openCapture(options.watch, printer);
    // Handed over before start, so the capture is in place when the threads begin to serve. The
    // ownership stays in this function.
    simulator.setCapture(capture.get());
    // The callback adds the simulator's own count of dropped requests to the library's metrics. It
    // refers to simulator, which is declared earlier and so outlives the server.
    const std::unique_ptr<MetricsServer> metrics = serveMetrics(options.watch, printer, [&simulator] {
        return mutual::metricsText(simulator.counters()) +
               metricFamily("mutual_sim_requests_dropped_total", "counter",
                            "Requests the simulated device left unanswered on purpose (--drop-first, --drop).",
                            simulator.requestsDropped());
    });
    simulator.start();
    // Said once the device serves, so that whoever waits for these lines
    // finds its threads running.
    if (options.udpPort >= 0) {
        // Asks the simulator for the port instead of printing the option, which may be 0 and would
        // not tell a client where to send.
        printer.notice(device + "UDP port " + std::to_string(simulator.udpPort()));
    }
    if (serial) {
        printer.notice(device + "serial line " + serial->label + " at " + std::to_string(options.link.baud) + " baud");
    }
    // Ends on an interrupt, a closed output, a failed device or the wanted count. The count is
    // polled every 50 ms, so more frames than --count asked for may have been seen by then.
    while (!os::interrupted() && !printer.closed() && !simulator.failed() &&
           (options.count == 0 || simulator.framesSeen() < options.count)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The device is stopped before the summary is made and the frames are counted for the messages
    // below.
    simulator.stop();
    const std::string said = captureSummary(capture.get(), options.watch);
    if (!said.empty()) {
        const int seen = simulator.framesSeen();
        printer.notice("sim: " + std::to_string(seen) + (seen == 1 ? " frame" : " frames") + said);
    }
    // A failure is tested before the interrupt, so a device that failed gives the give-up status
    // even if Ctrl+C was pressed as well.
    if (simulator.failed()) {
        return kExitGivenUp;
    }
    // Looked at afresh after the loop: an interrupt that came just after the count was reached is
    // still reported as an early end.
    if (os::interrupted() || printer.closed()) {
        const int seen = simulator.framesSeen();
        return endedEarly(printer, seen == 1 ? "frame" : "frames", seen, options.count > 0);
    }
    return kExitAnswered;
}

}  // namespace

Command addSimCommand(CLI::App& app) {
    // Shared with the returned callback, since parsing fills the fields only after this function
    // has returned.
    auto options = std::make_shared<SimOptions>();
    CLI::App* command =
        app.add_subcommand("sim", "Run a simulated terminal device that answers requests and can drop some of them");
    command->add_option("--udp", options->udpPort, "UDP port of the device; 0 picks a free one")
        ->check(wholeNumber(0, 65535));
    addSerialOptions(*command, options->link, "Serial line of the device");
    addProtocolOptions(*command, options->link);
    // Used together with --drop: the first N copies of a request are dropped for certain, and the
    // percentage applies to what comes after them.
    command->add_option("--drop-first", options->policy.dropFirst, "Drop the first N copies of each distinct request")
        ->check(wholeNumber(0, 1000000));
    command->add_option("--drop", options->policy.dropPercent, "Then drop this percentage of the requests, 0 to 100")
        ->check(percentage());
    command->add_option("--seed", options->policy.seed, "Seed of the random drops")->capture_default_str();
    command->add_option("--reply", options->replies,
                        "Answer requests of command type CMD (hex) with FRAME instead, e.g. --reply '07=08 00 01 00 00 "
                        "00 87 00'; Kiv checksums are filled in");
    command->add_option("--count", options->count, "End after this many frames; 0 runs until interrupted")
        ->check(wholeNumber(0, 1000000000));
    command->add_option("--delay", options->delayMs,
                        "Answer each request this many milliseconds late, so that resends race the answers")
        ->check(wholeNumber(0, 3600000));
    addWatchOptions(*command, options->watch);
    addOutputOptions(*command, options->output);
    return Command{command, [options] { return runSim(*options); }};
}

}  // namespace cli
