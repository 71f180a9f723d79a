// The host side of the tool: one exchange object of the library with its
// message window, its UDP port and/or serial line, and the waiting for
// deliveries that send, listen and the demo share. Every event shows as one
// line: what the tool sends, the library's resends, failed sends, drops and
// responses that answered nothing (from its trace hook), what it delivers,
// the acknowledgements it writes, and the outcome of each request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "endpoints.h"
#include "exchange.h"
#include "frame_protocol.h"
#include "printer.h"

namespace cli {

class PcapWriter;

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
    bool hasInfo = false;  // the library told what the delivery ends (info)
    MutualDeliveryInfo info{};  // the request it ends, as the library numbered it
    // Under acknowledgement on commit, a received request the caller now
    // holds: commit it once it is safe, or release it unacknowledged.
    CPacket* held = nullptr;
};

struct Outcome {
    enum Result { answered, givenUp, noAnswer, notExpected, interrupted, refused } result = noAnswer;
    double seconds = 0;  // from the send to the answer or give-up
    int sends = 0;       // times the request went out
    Frame answer;
    int refusal = 0;  // refused: the MutualSendResult
};

struct RequestOptions {
    int retries = 3;   // resends after the first send
    int interval = 1;  // seconds between sends
};

// What a host opens: a UDP port (0 picks a free one) and/or a serial line.
struct Links {
    std::optional<std::uint16_t> udpPort;
    std::optional<SerialTarget> serial;
    unsigned baud = 9600;
    bool broadcast = false;  // the UDP port may send to broadcast addresses
};

class Host {
public:
    // who: the side shown before each line ("host" in the demo), or "".
    Host(const FrameProtocol& protocol, Printer& printer, std::string who = "");
    // Closes the exchange; packets still queued are released with it.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Makes the protocol's log folder ("kivLog" or "customLog") in logDir,
    // which becomes the working directory, or here when logDir is empty; the
    // library writes there but never creates the folder. Then starts the
    // exchange and opens the links. Answers the log folder's path. Throws
    // UsageError when something does not open; a UDP port in use is found
    // before anything is made, and on a later failure everything opened is
    // closed again.
    std::string open(const Links& links, const std::string& logDir);

    // Waits up to timeoutMs (negative: without limit) for the next delivery,
    // prints it and hands its packet back. False on time-out, and as soon as
    // the tool is to stop (a signal, stdout gone), unless draining: then it
    // goes on serving what is still to come.
    bool next(Delivery* delivery, int timeoutMs, bool draining = false);
    // Sends one frame to peer, waits for its outcome and prints it, once.
    // With retries the outcome is the library's (the request's number comes
    // back with its answer or give-up); with retries 0 the library keeps no
    // request, and a response of the answering command type within one
    // interval is taken as the answer. Frames that are not requests are sent
    // once, and nothing is waited for.
    Outcome request(const Frame& frame, Peer peer, const RequestOptions& options);
    // Hands one frame to the engine and returns at once, from any thread:
    // sendReq for a request (its answer or give-up comes through next),
    // sendRsp when asExpectingNothing or the frame is no request. Answers
    // whether an answer is to be waited for.
    bool submit(const Frame& frame, Peer peer, const RequestOptions& options, bool asExpectingNothing);
    // Acknowledgement on commit, set before open. queueLimit bounds each peer's queue of requests (0:
    // none).
    struct Commitment {
        bool ackOnCommit = false;
        std::size_t queueLimit = 0;
    };
    void setCommitment(Commitment wanted) { commitment = wanted; }
    // sendReq with the library's answer (a MutualSendResult) and the number
    // the request's outcome will carry.
    int submitRequest(const Frame& frame, Peer peer, const RequestOptions& options, std::uint32_t* requestId);
    // A held delivery: acknowledged and given back, or given back only.
    void commit(CPacket* packet);
    void release(CPacket* packet);
    MutualCounters counters() const { return exchange->getCounters(); }
    // "; 3 log lines lost", or "" when every line was written.
    std::string logSummary() const;
    // Every frame in and out from now on also goes to capture (null: none).
    void setCapture(PcapWriter* writer) { capture = writer; }

    std::string peerLabel(Peer peer) const;
    json::Place placeOf(Peer peer) const;
    const FrameProtocol& frameProtocol() const { return protocol; }
    // A signal came, or stdout can no longer be written.
    bool stopped() const;
    // The serial line is gone (unplugged, its pseudo-terminal closed).
    bool serialLineLost() const;
    // Opens the serial line again once its device is back; false while it
    // does not open. The port that read the line that hung up is closed
    // first: still open, it would go on waiting on the dead line.
    bool reopenSerial(unsigned baud);
    // Sends of requests and frames so far, resends included.
    int sends() const { return sendCount.load(); }

private:
    // A response that the engine did not take as the answer, shown after the
    // line of its delivery.
    struct NotAnswer {
        Peer from;
        Frame bytes;
        int reason;
    };

    static void onTrace(void* context, const MutualTraceEvent* event);
    void traced(const MutualTraceEvent& event);
    void showDropped(const MutualTraceEvent& event, const Frame& bytes);
    void showSendFailed(const MutualTraceEvent& event, const Frame& bytes);
    void showNotAnswer(const NotAnswer& notAnswer);
    void showDelivery(const Delivery& delivery);
    void showOutcome(const Outcome& outcome, const Frame& request, Peer peer, const RequestOptions& options);
    Event frameEvent(const std::string& kind, bool incoming, Peer peer, const Frame& bytes) const;
    bool answers(const Frame& request, Peer peer, const Delivery& delivery) const;
    void captured(bool incoming, Peer peer, const Frame& bytes, int wireLength = 0);
    // Says once, as soon as the library counts the first lost log line, that
    // the log cannot be written, and why. Looks at most once a wait slice.
    void watchLog();

    FrameProtocol protocol;
    Printer& printer;
    std::string who;
    HWND window = nullptr;
    std::unique_ptr<Exchange> exchange;
    std::optional<SerialTarget> serialLine;
    std::uint16_t localPort = 0;
    std::string logFolder;
    bool logLossSaid = false;
    std::chrono::steady_clock::time_point logWatchedAt;  // the last look of watchLog
    PcapWriter* capture = nullptr;

    // The request in flight, as the trace hook (engine threads) sees it.
    std::mutex requestLock;
    bool inFlight = false;
    Frame requestBytes;
    Peer requestPeer;
    RequestOptions requestOptions;
    std::atomic<int> attempt{0};
    std::atomic<int> sendCount{0};
    std::deque<NotAnswer> notAnswers;  // under requestLock
    Commitment commitment;
};

// "answered in 0.01 s, after 1 send", "given up after 4 sends (4.0 s)", ...
std::string describe(const Outcome& outcome, const RequestOptions& options);

}  // namespace cli
