// mutual send: one request, or a file of them, to a peer over UDP or a
// serial line; waits for each answer or give-up and prints it.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "host.h"
#include "options.h"
#include "send_checks.h"
#include "usage_error.h"

namespace cli {

namespace {

struct SendOptions {
    LinkOptions link;
    OutputOptions output;
    std::vector<std::string> frameWords;
    std::string frameFile;
    std::string to;
    // 0 lets the system pick a free local port, unlike in listen, where it means no UDP.
    int udpPort = 0;
    RequestOptions request;
    int gapMs = 0;
    bool noChecksum = false;
    bool allowCmd0 = false;
    bool broadcast = false;
};

// The option is worded as a refusal and the rule as a permission to fill in, so noChecksum is
// inverted here.
SendRules rulesOf(const SendOptions& options) {
    return SendRules{!options.noChecksum, options.allowCmd0, options.broadcast};
}

// Applies refuseStormType to each frame and adds the frame's position to the error when there are
// several. It expects frames that prepareFrameToSend has already gone over.
void refuseStormTypes(const std::vector<Frame>& frames, const FrameProtocol& protocol, const SendOptions& options) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        try {
            refuseStormType(frames[i], protocol, rulesOf(options));
        } catch (const UsageError& error) {
            // A lone frame needs no number, so its error goes on unchanged.
            if (frames.size() == 1) {
                throw;
            }
            throw UsageError("frame " + std::to_string(i + 1) + ": " + error.what());
        }
    }
}

// Collects the frames from the command line or the file and prepares them in place. One bad frame
// throws for the whole list, so a file is sent only if all its frames pass.
std::vector<Frame> framesToSend(const SendOptions& options, const FrameProtocol& protocol, Printer& printer) {
    // The two sides are equal when both sources are given or both are missing. The inner choice
    // then tells the cases apart: an empty frameFile here means that neither was given.
    if (options.frameWords.empty() == options.frameFile.empty()) {
        throw UsageError(options.frameFile.empty() ? "give the frame to send in hex, or --file FILE"
                                                   : "give either a frame or --file FILE, not both");
    }
    std::vector<Frame> frames;
    if (options.frameFile.empty()) {
        std::string text;
        // The shell splits an unquoted frame into words; joined with blanks, 08 00 01 reads the
        // same whether it came as three arguments or as one quoted string.
        for (const std::string& word : options.frameWords) {
            text += (text.empty() ? "" : " ") + word;
        }
        frames.push_back(parseHexFrame(text));
    } else {
        frames = options.frameFile == "-" ? readFrames(std::cin, "standard input") : readFrameFile(options.frameFile);
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Prefix for messages about frames from a file, counted from 1: the second frame of
        // list.txt gives "list.txt frame 2". It stays empty for a frame typed on the command line.
        const std::string which = options.frameFile.empty() ? "" : options.frameFile + " frame " + std::to_string(i + 1);
        try {
            // May change the frame; a note that comes back is shown to the user and does not stop
            // the send.
            const std::string note = prepareFrameToSend(frames[i], protocol, rulesOf(options));
            if (!note.empty()) {
                printer.info((which.empty() ? "" : which + ": ") + note);
            }
        } catch (const UsageError& error) {
            if (which.empty()) {
                throw;
            }
            throw UsageError(which + ": " + error.what());
        }
    }
    // Runs after the loop above because it has to judge the frames as they will be sent, not as
    // they were typed.
    refuseStormTypes(frames, protocol, options);
    return frames;
}

// Waits out the gap between two frames; false once the tool is to stop.
bool waitGap(const Host& host, int gapMs) {
    // The steady clock keeps the gap right when the wall clock is set meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gapMs);
    while (std::chrono::steady_clock::now() < until) {
        if (host.stopped()) {
            return false;
        }
        // Short sleeps let a stop end a long gap early. The gap is rounded up to whole sleeps: 50
        // ms takes three of them, about 60 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A stop that came during the last sleep still counts.
    return !host.stopped();
}

// Checks the target and all frames first, opens the link after that, then sends one frame at a
// time, since host.request gives its outcome before the loop goes on.
int runSend(const SendOptions& options) {
    Printer printer(std::cout, std::cerr, chosenStyle(options.output));
    const FrameProtocol protocol = chosenProtocol(options.link);
    const std::optional<SerialTarget> serial = chosenSerial(options.link);
    if (options.to.empty() && !serial) {
        throw UsageError("say where to send: --to IP:PORT or --serial LINE");
    }
    Peer peer;
    if (serial) {
        // A serial peer is written as address 0 with the COM number in the place of the port.
        peer = Peer{0, static_cast<std::uint16_t>(serial->comNumber)};
    } else {
        const UdpPeer udp = parseUdpPeer(options.to);
        // Needs the parsed address for the check and the typed text for its message; a broadcast
        // target is subject to --broadcast through the rules.
        checkTarget(udp, options.to, rulesOf(options));
        peer = Peer{udp.ip, udp.port};
    }
    // Done before the host is opened, so a bad frame ends the command before any link or log
    // folder is touched.
    const std::vector<Frame> frames = framesToSend(options, protocol, printer);

    Links links{std::nullopt, serial, options.link.baud, options.broadcast};
    // With a serial line the UDP port stays empty. Otherwise it is set even when it is 0, which
    // asks for a free port.
    if (!serial) {
        links.udpPort = static_cast<std::uint16_t>(options.udpPort);
    }
    Host host(protocol, printer);
    host.open(links, options.link.logDir);

    int answered = 0;
    int unanswered = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The gap lies between frames: none before the first, none after the last.
        if (i > 0 && options.gapMs > 0 && !waitGap(host, options.gapMs)) {
            break;
        }
        const Outcome outcome = host.request(frames[i], peer, options.request);
        // An outcome that arrives together with a stop is not counted, so the summary below is
        // left for runs that went through all frames.
        if (outcome.result == Outcome::interrupted || host.stopped()) {
            break;
        }
        // A frame that expects no answer is done once it is sent, so it must not turn the exit
        // status into a failure.
        if (outcome.result == Outcome::answered || outcome.result == Outcome::notExpected) {
            ++answered;
        } else {
            ++unanswered;
        }
    }
    if (host.stopped()) {
        // Reports host.sends() rather than answered plus unanswered, because the request that was
        // cut short is in neither count.
        return endedEarly(printer, host.sends() == 1 ? "send" : "sends", host.sends(), false);
    }
    if (frames.size() > 1) {
        printer.info(std::to_string(frames.size()) + " frames: " + std::to_string(answered) + " done, " +
                     std::to_string(unanswered) + " not answered");
    }
    // One unanswered frame is enough for the give-up status, however many were answered.
    return unanswered == 0 ? kExitAnswered : kExitGivenUp;
}

}  // namespace

Command addSendCommand(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    CLI::App* command = app.add_subcommand(
        "send", "Send a request (or a file of them, one hex frame per line) and wait for the answer or the give-up");
    command->add_option("frame", options->frameWords, "The frame in hex, e.g. 08 00 01 00 00 00 07 00");
    command->add_option("--file", options->frameFile,
                        "A file of hex frames, one per line ('#' starts a comment); - reads standard input");
    CLI::Option* to = command->add_option("--to", options->to, "The UDP peer, IPv4:PORT");
    // A local port makes sense only with a UDP peer, so the parser refuses --udp without --to.
    command->add_option("--udp", options->udpPort, "Local UDP port to send from; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->needs(to);
    // --serial and --to exclude each other, which is why runSend can let the serial line decide
    // without looking at --to.
    addSerialOptions(*command, options->link, "Send over this serial line instead of UDP")->excludes(to);
    addProtocolOptions(*command, options->link);
    command->add_option("--retries", options->request.retries, "Resends before the request is given up, 0 to 255")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    command->add_option("--interval", options->request.interval, "Whole seconds between sends, 0 to 255")
        ->check(wholeNumber(0, 255))
        ->capture_default_str();
    command->add_option("--gap", options->gapMs, "Milliseconds to wait between the frames of a --file")
        ->check(wholeNumber(0, 3600000));
    command->add_flag("--no-checksum", options->noChecksum, "Send Kiv frames with the checksum byte as given");
    command->add_flag("--allow-cmd-0", options->allowCmd0,
                      "Send Kiv command types 00 and 80, which can start an endless exchange");
    command->add_flag("--broadcast", options->broadcast, "Allow a broadcast address in --to (sets SO_BROADCAST)");
    addLogDirOption(*command, options->link);
    addOutputOptions(*command, options->output);
    return Command{command, [options] { return runSend(*options); }};
}

}  // namespace cli
