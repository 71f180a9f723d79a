// A simulated terminal device. It speaks the frame protocol on a plain UDP
// socket and/or serial line of the library's platform layer, not through the
// library's engine, so that it can drop requests: the engine would
// acknowledge every one. Each request it
// keeps is answered as the engine does (the Kiv acknowledgement; for custom
// frames a response of the request's command type with bit 7 set), or with a
// scripted response for its command type.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "frame_protocol.h"
#include "mutual/counters.h"
#include "platform/serial_device.h"
#include "platform/udp.h"
#include "printer.h"
#include "protocol/serial_reassembler.h"

namespace cli {

class PcapWriter;

// Which received requests go unanswered.
struct DropPolicy {
    int dropFirst = 0;       // the first copies of each distinct request
    double dropPercent = 0;  // then this share of the rest, drawn from seed
    std::uint32_t seed = 1;
};

class Simulator {
public:
    Simulator(const FrameProtocol& protocol, Printer& printer, std::string who = "");
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Before start. Both throw UsageError when the transport does not open.
    void openUdp(std::uint16_t port);
    void openSerial(const std::string& device, const std::string& label, unsigned baud);
    // The controlling end of a pseudo-terminal pair; answers the device path
    // of the other end, for the host to open.
    std::string openPseudoTerminal();
    std::uint16_t udpPort() const { return mutual::platform::udpLocalPort(udp); }

    // Scripted response, sent as it is, for requests of one command type.
    void setReply(std::uint8_t cmdType, const Frame& reply);
    // Replaces the policy and forgets the copies counted so far.
    void setPolicy(const DropPolicy& policy);
    // Each answer goes out this many milliseconds after its request came.
    void setDelay(int milliseconds) { delayMs = milliseconds; }

    // Serves each open transport on a thread of its own until stop().
    void start();
    void stop();
    // Frames received so far.
    int framesSeen() const { return seen.load(); }
    // A transport has failed or hung up.
    bool failed() const { return lineLost.load(); }
    // Every frame in and out from start on also goes to capture (null: none).
    void setCapture(PcapWriter* writer) { capture = writer; }
    // What the device has done, in the library's counters: frames in and
    // out and failed sends per transport, and the input it dropped; the
    // fields of the library's engine stay 0.
    MutualCounters counters() const;
    // Requests left unanswered on purpose (--drop-first, --drop).
    std::uint64_t requestsDropped() const { return counts.requestsDropped.load(); }

private:
    class SerialFeed;

    // An answer waiting for its time (--delay).
    struct DueAnswer {
        std::chrono::steady_clock::time_point due;
        Frame bytes;
        std::string note;
        std::uint32_t ip;
        std::uint16_t port;
    };
    // Why a request went unanswered.
    struct Drop {
        std::string reason;  // "drop_first", "drop_share"
        std::string words;
    };

    std::string whoPrefix() const;
    void serveUdp();
    void serveSerial();
    // Shows one received frame and decides whether it is answered; answer
    // and note receive what to send back and how to show it.
    bool handle(const std::uint8_t* data, int length, const json::Place& place, Frame* answer, std::string* note);
    bool shouldDrop(const std::uint8_t* data, int length, const std::string& peer, Drop* drop);
    Event frameEvent(const std::string& kind, bool incoming, const json::Place& place, const Frame& bytes) const;
    // size: a datagram's whole length where only its first length bytes
    // were read (0: length).
    void showInvalid(const std::uint8_t* data, int length, const json::Place& place, int size = 0);
    // Sends the answer now, or keeps it in due until its time.
    void answer(std::deque<DueAnswer>& due, DueAnswer answer);
    void sendAnswer(const DueAnswer& answer);
    // Sends the answers whose time has come; answers the wait until the
    // next one, at most kPollMs.
    int sendDue(std::deque<DueAnswer>& due);

    FrameProtocol protocol;
    Printer& printer;
    std::string who;
    mutual::platform::SocketHandle udp = mutual::platform::kInvalidSocket;
    mutual::platform::SerialDevice serial;  // opened exclusively, as the library's serial ports are
    std::string serialLabel;

    std::mutex stateLock;  // policy, copies, random and replies
    DropPolicy policy;
    std::map<std::string, int> copies;  // per peer and request bytes
    std::mt19937 random;
    std::map<std::uint8_t, Frame> replies;

    struct Counts {
        std::atomic<std::uint64_t> udpIn{0}, udpOut{0}, udpFailed{0};
        std::atomic<std::uint64_t> serialIn{0}, serialOut{0}, serialFailed{0};
        std::atomic<std::uint64_t> invalid{0}, tooLong{0}, serialBytes{0}, requestsDropped{0};
    };
    Counts counts;
    PcapWriter* capture = nullptr;

    std::atomic<int> delayMs{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> seen{0};
    std::atomic<bool> lineLost{false};
    std::thread udpThread;
    std::thread serialThread;
};

}  // namespace cli
