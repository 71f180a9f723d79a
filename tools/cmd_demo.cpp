// mutual demo: a host and a simulated device in this one process, over
// loopback UDP and a pseudo-terminal pair, going through a short exchange
// that shows answers, resends, a give-up and the custom protocol.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "clock.h"
#include "host.h"
#include "options.h"
#include "os.h"
#include "simulator.h"
#include "usage_error.h"

namespace cli {

namespace {

// Runs a fixed series of request steps between two hosts and two simulated devices, one pair per
// protocol, inside this process. The devices take their UDP ports first, the hosts open next, and
// then the devices start; each step sets its device's drop policy, sends one frame and compares
// the outcome with the expected one. All sides write through one shared printer. The hosts live in
// an inner block, so their log files are closed before the closing lines name them. The exit code
// reflects whether every step went as planned.
constexpr unsigned kDemoComNumber = 8;
constexpr std::uint8_t kDemoProtocolType = 7;
constexpr unsigned kDemoBaud = 9600;

// Holds references to its host and device, so both must outlive the list of steps.
struct Step {
    std::string title;
    Host& host;
    Simulator& device;
    Peer peer;
    std::string frame;
    RequestOptions request;
    DropPolicy policy;
    Outcome::Result expected;
};

Peer loopback(std::uint16_t port) {
    const UdpPeer peer = parseUdpPeer("127.0.0.1:" + std::to_string(port));
    return Peer{peer.ip, peer.port};
}

// Blocks until the request ends. Returns true only when the outcome equals the expected one, so a
// planned give-up counts as success.
bool runStep(const Step& step, int number, Printer& printer) {
    printer.line("");
    printer.line(std::to_string(number) + ". " + step.title);
    // Set for every step, even when empty; otherwise the silence of the give-up step would carry
    // over to the next request on the same device.
    step.device.setPolicy(step.policy);
    Frame frame = parseHexFrame(step.frame);
    step.host.frameProtocol().prepare(frame, true);
    const Outcome outcome = step.host.request(frame, step.peer, step.request);
    const bool asExpected = outcome.result == step.expected;
    // An interrupted request still returns false, but prints no complaint, because the user
    // stopped it.
    if (!asExpected && outcome.result != Outcome::interrupted) {
        printer.line("   => NOT what this step expects");
    }
    return asExpected;
}

struct DemoOptions {
    LinkOptions link;
    OutputOptions output;
};

int runDemo(const DemoOptions& demoOptions) {
    const LinkOptions& options = demoOptions.link;
    Printer printer(std::cout, std::cerr, chosenStyle(demoOptions.output));
    const FrameProtocol kiv = FrameProtocol::kiv();
    const FrameProtocol custom = FrameProtocol::custom(kDemoProtocolType);
    // Declared outside the block because the closing lines need the folders after the hosts are
    // gone.
    std::string kivFolder;
    std::string customFolder;
    bool allAsExpected = true;
    int stepsRun = 0;
    {
        Simulator device(kiv, printer, "device");
        // Port 0 lets the system choose a free port, which udpPort() reports later for the peer
        // address.
        device.openUdp(0);
        Simulator customDevice(custom, printer, "device");
        customDevice.openUdp(0);
        // Where the system has no pseudo-terminal pairs, the serial step is left out.
        std::optional<SerialTarget> line;
        std::string noSerial;
        // Only a UsageError is turned into a skipped step; its text is kept for the banner. Any
        // other exception ends the demo.
        try {
            line = SerialTarget{kDemoComNumber, device.openPseudoTerminal(), "serial", true};
        } catch (const UsageError& error) {
            noSerial = error.what();
        }

        Host host(kiv, printer, "host");
        kivFolder = host.open(Links{0, line, kDemoBaud}, options.logDir);
        Host customHost(custom, printer, "host");
        customFolder = customHost.open(Links{0, std::nullopt, kDemoBaud}, "");
        device.start();
        customDevice.start();

        printer.line("mutual demo: a host (the library) and a simulated terminal device, in this process.");
        printer.line("  Kiv device:    UDP 127.0.0.1:" + std::to_string(device.udpPort()) +
                     (line ? ", and a serial line: the host opens COM" + std::to_string(kDemoComNumber) + " = " +
                                 line->device + ", one end of a pseudo-terminal pair; the device holds the other"
                           : " (no serial step: " + noSerial + ")"));
        printer.line("  custom device: UDP 127.0.0.1:" + std::to_string(customDevice.udpPort()) + ", protocol type " +
                     std::to_string(kDemoProtocolType));
        printer.line("  Each line: date and time, side, direction, peer, the fields of the frame log, and the bytes.");

        const Peer kivPeer = loopback(device.udpPort());
        // A serial peer is written as address 0 with the COM number in place of the port, here 8.
        const Peer serialPeer{0, static_cast<std::uint16_t>(kDemoComNumber)};
        const Peer customPeer = loopback(customDevice.udpPort());
        // Retries come on top of the first send: with 3 there can be four sends, so a device that
        // drops two answers the third.
        std::vector<Step> steps = {
            {"A request over UDP, answered at once by the device's acknowledgement",
             host,
             device,
             kivPeer,
             "0C 01 02 00 00 00 07 03 01 00 00 00",
             {3, 1},
             {},
             Outcome::answered},
            {"A request over UDP that the device drops twice: the engine resends it every second until answered",
             host,
             device,
             kivPeer,
             "0C 01 02 00 00 00 06 02 01 00 0A 00",
             {3, 1},
             {2, 0, 1},
             Outcome::answered},
            {"A request over UDP that the device never answers: sent twice (retries 1), then given up",
             host,
             device,
             kivPeer,
             "0B 01 02 00 00 00 20 01 00 01 00",
             {1, 1},
             {0, 100, 1},
             Outcome::givenUp},
        };
        // Without a serial line the custom step becomes number 4 instead of 5.
        if (line) {
            steps.push_back({"A request over the serial line, answered at once",
                             host,
                             device,
                             serialPeer,
                             "0B 01 02 00 00 00 0F 01 01 02 00",
                             {3, 1},
                             {},
                             Outcome::answered});
        }
        steps.push_back(
            {"A custom-protocol request over UDP, answered by a response of its command type with bit 7 set",
             customHost,
             customDevice,
             customPeer,
             "55 0A 00 07 05 00 00 00 00 55",
             {3, 1},
             {},
             Outcome::answered});
        int number = 1;
        for (const Step& step : steps) {
            if (host.stopped()) {
                break;
            }
            // runStep stands left of && so that it runs even after an earlier mismatch; swapped,
            // the first failure would skip all later steps.
            allAsExpected = runStep(step, number++, printer) && allAsExpected;
            ++stepsRun;
        }
        device.stop();
        customDevice.stop();
    }  // the hosts close here, and with them their log files
    // Checked before the result, so a run cut short does not report a mismatch or name the logs.
    if (os::interrupted() || printer.closed()) {
        return endedEarly(printer, stepsRun == 1 ? "step" : "steps", stepsRun, false);
    }

    const std::string name = "m" + today() + ".log";
    const std::string kivLog = (std::filesystem::path(kivFolder) / name).string();
    const std::string customLog = (std::filesystem::path(customFolder) / name).string();
    printer.line("");
    printer.line("The daily log files (code page 936) are " + kivLog + " and " + customLog + ".");
    printer.line("Read one with: mutual log " + kivLog);
    return allAsExpected ? kExitAnswered : kExitGivenUp;
}

}  // namespace

Command addDemoCommand(CLI::App& app) {
    // Parsing fills these options after this function has returned; the copy of the shared pointer
    // in the lambda keeps them alive until the command runs.
    auto options = std::make_shared<DemoOptions>();
    CLI::App* command = app.add_subcommand(
        "demo", "Run a host and a simulated device over loopback UDP and a pseudo-terminal pair; no hardware needed");
    addLogDirOption(*command, options->link);
    addOutputOptions(*command, options->output);
    return Command{command, [options] { return runDemo(*options); }};
}

}  // namespace cli
