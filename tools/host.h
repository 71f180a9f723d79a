// The host side of the tool: one exchange object of the library with its
// message window, its UDP port and/or serial line, and the waiting for
// deliveries that send, listen and the demo share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "endpoints.h"
#include "exchange.h"
#include "frame_protocol.h"
#include "printer.h"

namespace cli {

// A peer as the library names it: ip and port in network byte order; ip 0
// is the serial line and port its COM number.
struct Peer {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
};

struct Delivery {
    bool givenUp = false;  // a request of ours, given up; else a received frame
    Frame bytes;
    Peer from;
};

struct Outcome {
    enum Result { answered, givenUp, noAnswer, notExpected } result = noAnswer;
    double seconds = 0;  // from the send to the answer or give-up
};

struct RequestOptions {
    int retries = 3;   // resends after the first send
    int interval = 1;  // seconds between sends
};

// Creates the log folder of the protocol ("kivLog" or "customLog") in
// logDir, which becomes the working directory, or in the working directory
// when logDir is empty. Answers the folder's path; throws UsageError.
std::string prepareLogFolder(const std::string& logDir, const FrameProtocol& protocol);

class Host {
public:
    // who: the name printed before each frame line, or "".
    Host(const FrameProtocol& protocol, Printer& printer, std::string who = "");
    // Closes the exchange; packets still queued are released with it.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Starts the exchange and opens UDP port udpPort (when set; 0 picks a
    // free one) and the serial line (when set). On failure everything opened
    // is closed again and UsageError says what did not open.
    void open(std::optional<std::uint16_t> udpPort, const std::optional<SerialTarget>& serial, unsigned baud);

    // Waits up to timeoutMs (negative: without limit) for the next delivery,
    // prints it and hands its packet back.
    bool next(Delivery* delivery, int timeoutMs);
    // Sends one frame to peer and waits for its answer or give-up. Frames
    // that are not requests are sent once, and nothing is waited for.
    Outcome request(const Frame& frame, Peer peer, const RequestOptions& options);

    std::string peerLabel(Peer peer) const;
    const FrameProtocol& frameProtocol() const { return protocol; }

private:
    void printSent(const Frame& frame, Peer peer, const std::string& note);
    bool answers(const Frame& request, Peer peer, const Delivery& delivery) const;

    FrameProtocol protocol;
    Printer& printer;
    std::string who;
    HWND window = nullptr;
    std::unique_ptr<Exchange> exchange;
    std::optional<SerialTarget> serialLine;
};

// "answered in 0.01 s", "given up after 4 sends (4.0 s)", ...
std::string describe(const Outcome& outcome, const RequestOptions& options);

}  // namespace cli
