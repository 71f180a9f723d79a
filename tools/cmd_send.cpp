// mutual send: one request, or a file of them, to a peer over UDP or a
// serial line; waits for each answer or give-up and prints it.
#include <iostream>
#include <memory>

#include "host.h"
#include "options.h"
#include "usage_error.h"

namespace cli {

namespace {

struct SendOptions {
    LinkOptions link;
    std::vector<std::string> frameWords;
    std::string frameFile;
    std::string to;
    int udpPort = 0;
    RequestOptions request;
    bool noChecksum = false;
};

std::vector<Frame> framesToSend(const SendOptions& options, const FrameProtocol& protocol) {
    if (options.frameWords.empty() == options.frameFile.empty()) {
        throw UsageError(options.frameFile.empty() ? "give the frame to send in hex, or --file FILE"
                                                   : "give either a frame or --file FILE, not both");
    }
    std::vector<Frame> frames;
    if (options.frameFile.empty()) {
        std::string text;
        for (const std::string& word : options.frameWords) {
            text += (text.empty() ? "" : " ") + word;
        }
        frames.push_back(parseHexFrame(text));
    } else {
        frames = readFrameFile(options.frameFile);
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        try {
            protocol.prepare(frames[i], !options.noChecksum);
        } catch (const UsageError& error) {
            if (options.frameFile.empty()) {
                throw;
            }
            throw UsageError(options.frameFile + " frame " + std::to_string(i + 1) + ": " + error.what());
        }
    }
    return frames;
}

int runSend(const SendOptions& options) {
    const FrameProtocol protocol = chosenProtocol(options.link);
    const std::optional<SerialTarget> serial = chosenSerial(options.link);
    if (options.to.empty() && !serial) {
        throw UsageError("say where to send: --to IP:PORT or --serial LINE");
    }
    Peer peer;
    if (serial) {
        peer = Peer{0, static_cast<std::uint16_t>(serial->comNumber)};
    } else {
        const UdpPeer udp = parseUdpPeer(options.to);
        peer = Peer{udp.ip, udp.port};
    }
    const std::vector<Frame> frames = framesToSend(options, protocol);

    Links links{std::nullopt, serial, options.link.baud};
    if (!serial) {
        links.udpPort = static_cast<std::uint16_t>(options.udpPort);
    }
    Printer printer(std::cout);
    Host host(protocol, printer);
    host.open(links, options.link.logDir);

    int answered = 0;
    int unanswered = 0;
    for (const Frame& frame : frames) {
        const Outcome outcome = host.request(frame, peer, options.request);
        printer.line(describe(outcome, options.request));
        if (outcome.result == Outcome::answered || outcome.result == Outcome::notExpected) {
            ++answered;
        } else {
            ++unanswered;
        }
    }
    if (frames.size() > 1) {
        printer.line(std::to_string(frames.size()) + " frames: " + std::to_string(answered) + " done, " +
                     std::to_string(unanswered) + " not answered");
    }
    return unanswered == 0 ? kExitAnswered : kExitGivenUp;
}

}  // namespace

Command addSendCommand(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    CLI::App* command = app.add_subcommand(
        "send", "Send a request (or a file of them, one hex frame per line) and wait for the answer or the give-up");
    command->add_option("frame", options->frameWords, "The frame in hex, e.g. 08 00 01 00 00 00 07 00");
    command->add_option("--file", options->frameFile, "A file of hex frames, one per line ('#' starts a comment)")
        ->check(CLI::ExistingFile);
    CLI::Option* to = command->add_option("--to", options->to, "The UDP peer, IPv4:PORT");
    command->add_option("--udp", options->udpPort, "Local UDP port to send from; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->needs(to);
    addSerialOptions(*command, options->link, "Send over this serial line instead of UDP")->excludes(to);
    addProtocolOptions(*command, options->link);
    command->add_option("--retries", options->request.retries, "Resends before the request is given up, 0 to 255")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    command->add_option("--interval", options->request.interval, "Seconds between sends, 0 to 255")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    command->add_flag("--no-checksum", options->noChecksum, "Send Kiv frames with the checksum byte as given");
    addLogDirOption(*command, options->link);
    return Command{command, [options] { return runSend(*options); }};
}

}  // namespace cli
