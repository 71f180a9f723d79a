// The request/response engine: one UDP socket, at most one COM port, the
// per-peer request channels with their packet pool, and a daily frame log,
// driven by a thread of its own around a hidden window. What a frame is, which
// command answers which request, the acknowledgement and the log line come
// from the protocol's rules table (protocol/frame_protocol.h).
//
// The engine owns its parts as members: the window thread and the serial
// port report to it through their sinks (WindowSink, SerialSink), the
// reassembler through FrameSink, and the peer table calls nothing at all: it
// answers what to send, release and give up, and the engine does it.
//
// Threads: the application calls the public operations, and its sends go
// onto the peer's channel (or the wire) on its own thread; the engine thread
// runs the timer pass and the socket notifications; the serial reader runs
// onReceive. One engine lock keeps the peer table, the log and the
// transports' state apart between them: each entry point (a public operation,
// a sink's report) takes it once, and every other function says whether it
// needs it held. The pool's own lock is only ever taken inside it. No thread
// is ever joined while the engine lock is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine_counters.h"
#include "engine/peer_table.h"
#include "engine/sub_win_thread.h"
#include "mutual/counters.h"
#include "mutual/log.h"
#include "mutual/outcome.h"
#include "mutual/win_types.h"
#include "platform/thread.h"
#include "protocol/frame_protocol.h"
#include "protocol/serial_reassembler.h"
#include "base/ring_queue.h"
#include "transport/serial_port.h"
#include "transport/udp_socket.h"

namespace mutual {

class ReceiveWorkers;
class SharedLog;

class MutualEngine : private WindowSink, private SerialSink, private FrameSink {
public:
    static constexpr UINT kSocketMessage = 3025;
    // No longer carries sends (they go onto the channels on the caller's
    // thread); a packet posted with it goes back to the pool.
    static constexpr UINT kSendMessage = 3027;
    static constexpr UINT kRetryTimerId = 100;
    // What a delivery's wParam tells the application.
    enum DeliveryKind : WPARAM {
        kFrameReceived = 0,   // a received frame (an answer among them)
        kRequestGivenUp = 1,  // one of the application's requests, given up
    };
    static constexpr unsigned int kRetryPeriodMs = 100;
    static constexpr int kRecvBufferSize = 256;
    // Datagrams read for one socket notification at most.
    static constexpr int kUdpBatchSize = 64;

    explicit MutualEngine(const FrameRules& rules);
    // Stops the serial reader and the engine thread (see shutdown); the
    // parts are released after that, as members.
    virtual ~MutualEngine();
    MutualEngine(const MutualEngine&) = delete;
    MutualEngine& operator=(const MutualEngine&) = delete;

    // The engine thread's window and its end.
    HWND getWnd() const { return window.getWnd(); }
    void waitThread() { window.waitThread(); }
    unsigned char getSerialId() const { return serial.getSerialId(); }

    // Stores the window and message of deliveries, then start().
    bool start(HWND wnd, UINT msg);
    // Starts the engine thread and opens the log. Running already: opens the
    // log again. After close() it waits for the old thread to end and starts
    // a new one. start and close from several threads at once take turns.
    bool start();
    // While running: refuses sends from then on, gives up every request still
    // queued (wParam 1, outcome MUTUAL_OUTCOME_CLOSED), closes the socket, the
    // COM port and the log, kills the timer and tells the thread to end, in
    // that order. Does not wait.
    void close();
    bool isStart() const;
    // The folder of the log's next file.
    void setLogFolder(const char* folder);
    // The largest daily log file in bytes, 0 for no limit (the default);
    // lines past it are counted, not written.
    void setLogFileLimit(std::uint64_t bytes);

    // port in host byte order. Open already: true, nothing else.
    bool openUdp(std::uint16_t port);
    bool closeUdp();
    bool isOpenUdp();
    // Opens COM comNumber (1 to 255; any other number is refused) and adds
    // the serial peer's channel. Open already: true, nothing else.
    bool openSerial(unsigned int comNumber, unsigned int baudRate);
    bool closeSerial();
    bool isOpenSerial() const;

    // A request goes onto its peer's channel (and, first in its queue, onto
    // the wire) on the caller's thread, under the engine lock; a response
    // goes onto the wire. Never blocks on the network or the COM port. ip and
    // port in network byte order; ip 0 is the COM port. retries 0 sends once,
    // like a response. Answers a MutualSendResult; a refusal sends nothing,
    // keeps nothing and is counted by its reason. A request taken with
    // retries > 0 gets a number (never 0, wrapping) in *requestId, which the
    // delivery that ends it carries (getDeliveryInfo); 0 otherwise.
    int sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                    unsigned char retries, unsigned char interval, std::uint32_t* requestId = nullptr);
    int sendResponse(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length);
    // The unchecked forms: refusals are counted only, except a request refused
    // once its packet was made (peers busy, queue full), which is given up at
    // once (wParam 1) as the application's other requests are.
    void sendReq(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                 unsigned char retries, unsigned char interval);
    void sendRsp(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length);
    // Gives back a packet the engine delivered (wParam 0 or 1); false for
    // null and for a packet refused (returned twice, or no pool's).
    bool recoverPacket(CPacket* packet);
    // What a delivered packet the application still holds ends or awaits;
    // false for any other packet.
    bool getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info);
    // The most requests one peer's queue holds, the one in flight included;
    // 0 (the default) sets no bound. A request past it is refused
    // (MUTUAL_SEND_QUEUE_FULL).
    void setQueueLimit(std::size_t requestsPerPeer);
    // Off by default: a received request is acknowledged once its delivery
    // is posted. On: it is acknowledged when the application commits its
    // packet (commitPacket), and a resend that arrives while an earlier copy
    // is delivered and not yet committed is delivered marked as a repeat.
    void setAckOnCommit(bool on);
    // Acknowledges the packet's request if it awaits commit, then gives the
    // packet back as recoverPacket does. False, and nothing done, for a packet
    // this engine did not deliver or one given back already.
    bool commitPacket(CPacket* packet);

    // Requests queued on all channels, the one in flight included.
    std::size_t pendingRequests();
    // Peer channels in the table, the serial peer's included.
    std::size_t channelCount();
    // The most peer channels the table holds (65,536 unless set). A frame
    // from a new peer past it is still handled, through a scratch channel; a
    // request to a new peer takes the longest idle channel, or is given up
    // at once when every channel is busy.
    void setPeerLimit(std::size_t limit);

    // What the engine has done and refused so far; any thread, any time.
    MutualCounters getCounters();
    // Called for every datagram or run of serial bytes the engine drops;
    // null stops it. The hook runs on the engine's threads.
    void setTraceHook(MutualTraceHook hook, void* context);
    // MUTUAL_TRACE_* bits: what the hook is told; drops only until set.
    void setTraceEvents(unsigned int events);
    // SO_BROADCAST on the UDP socket, now and at every later openUdp.
    bool setBroadcast(bool allow);

    // Receive workers (engine/receive_workers.h). The group an engine leads
    // when its instance has more than one, null with one; the group owns
    // the other workers. A worker's socket is socket index of count on one
    // port, and its frame lines go to the group's log, which it flushes on
    // its pass; its own log stays closed (worker 0 writes the texts of
    // opening UDP and the COM port there too). Set while not started.
    ReceiveWorkers* receiveWorkers() const { return workersSeen.load(std::memory_order_acquire); }
    void leadReceiveWorkers(std::shared_ptr<ReceiveWorkers> group) {
        workersSeen.store(group.get(), std::memory_order_release);
        workers = std::move(group);
    }
    void joinReceiveWorkers(int index, int count, SharedLog* groupLog);

    std::uint16_t getLocalPort() const { return localPort; }
    std::uint32_t getLocalIp() const { return localIp; }
    const FrameRules& frameRules() const { return rules; }

protected:
    // A packet the engine is done with goes back to the pool. Under the
    // engine lock.
    virtual void releasePacket(CPacket* packet);
    // A frame onto the wire (UDP, or the COM port for ip 0) and into the
    // log. Under the engine lock.
    virtual void sendRaw(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned short length);
    // The protocol's answer rule. A request too short to hold a command type
    // answers nothing.
    bool isResponse(const CPacket* request, unsigned char cmdType) const;
    // A request the retransmission pass gave up, its retries spent: posted
    // to the application with wParam 1; while the window is full it waits in
    // the engine; without a window it goes back to the pool. Under the
    // engine lock.
    void giveUp(CPacket* request);
    // Puts the request on the channel and sends it when it is the channel's
    // head. False when the table refused it: the packet is still the
    // caller's. Under the engine lock.
    bool queueOnChannel(PeerChannel* channel, CPacket* request);
    // One retransmission pass: every resend and give-up the table answers,
    // carried out in its order. Under the engine lock.
    void runPass();

    // A datagram from ip:port (network byte order): dropped unless valid and
    // from another socket than the engine's own, then logged and handled.
    // Under the engine lock.
    void onUdpData(const unsigned char* data, int length, std::uint32_t ip, std::uint16_t port);
    // The serial port's report, on its reader thread: a chunk of serial
    // bytes; every frame the reassembler cuts out is logged and handled as
    // coming from (0, COM number). The bytes held wait across closeSerial and
    // openSerial. Takes the engine lock.
    void onReceive(unsigned char* data, int length) override;
    // A message of the engine's window that the engine does not handle
    // itself (3025 and 3027 it does): nothing, unless a derived engine has
    // messages of its own. On the engine thread, without the engine lock.
    virtual void onOtherMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // The frame's log line, formatted only while the log is enabled. Under
    // the engine lock.
    void logFrame(bool incoming, std::uint32_t ip, std::uint16_t port, const unsigned char* data, int length);
    unsigned char getCmdType(const unsigned char* data) const { return rules.cmdType(data); }

    // The common handling of one valid received frame: its channel, response
    // matching, the delivery, then the acknowledgement, which is written only
    // when the delivery was posted. Under the engine lock.
    void handleFrame(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned int length);
    // Stops everything that could report to the engine: clears the window of
    // deliveries, closes the socket and the log, stops and joins the serial
    // reader, ends and joins the engine thread. The destructor calls it; a
    // derived class that overrides a hook the engine thread runs calls it
    // first in its own. Safe to call more than once. Takes the engine lock.
    void shutdown();
    // The peer table, for a probe that drives the engine by hand.
    PeerTable& peers() { return table; }

    platform::RecursiveMutex engineLock;
    EngineCounters counters;
    CLog log;
    std::atomic<HWND> userWnd{nullptr};  // deliveries; null until start
    std::atomic<UINT> userMsg{0};

private:
    const FrameRules rules;
    PeerTable table;  // under the engine lock

public:
    // Lends and takes back every packet; its own lock guards it.
    PacketPool& pool = table.pool;

private:
    // The window thread's reports: the retry timer, and the dispatch of the
    // engine's three messages. Each takes the engine lock where it needs it.
    void onCreate(HWND window) override;
    void onTimer(UINT id) override;
    void onMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    // What the engine knows of a packet beside its bytes: a numbered request
    // while it is queued, then the delivery that ends it; a received request
    // under acknowledgement on commit until it is committed.
    struct Tracked {
        MutualDeliveryInfo info{};
        std::int64_t takenAtMs = 0;  // a queued request: when its send call took it
        std::string commitKey;       // awaiting commit: its peer and bytes
    };
    // A delivery the application's window has not taken yet.
    struct Outcome {
        DeliveryKind kind;
        CPacket* packet;
    };

    // The datagrams of one socket notification, and the datagrams the engine
    // sends while it handles them: those wait here and go out together once
    // the batch is handled, so every acknowledgement of the batch goes after
    // the delivery it acknowledges was posted, in the order of the log.
    struct UdpBatch {
        // Each received slot reads into its own buffer, laid out once.
        UdpBatch() {
            for (int i = 0; i < kUdpBatchSize; ++i) {
                received[i].buffer = receivedBytes[i];
                received[i].capacity = kRecvBufferSize;
            }
        }
        platform::ReceivedDatagram received[kUdpBatchSize];
        std::uint8_t receivedBytes[kUdpBatchSize][kRecvBufferSize];
        platform::OutgoingDatagram outgoing[kUdpBatchSize];
        std::uint8_t outgoingBytes[kUdpBatchSize][kRecvBufferSize];
        int outgoingCount = 0;
        bool collecting = false;  // sends to UDP peers wait in outgoing
    };

    // What the engine writes to the serial line while it handles one chunk:
    // it goes onto the port's queue at the end of the chunk, at once, after
    // every delivery of the chunk was posted.
    struct SerialBatch {
        std::vector<unsigned char> bytes;
        std::vector<int> lengths;
        bool collecting = false;
    };

    bool startThreadAndLog();
    int takeRequest(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned short length,
                    unsigned char retries, unsigned char interval, std::uint32_t* requestId, bool giveUpRefused);
    int refuseSend(int result);
    int refuseArguments(const unsigned char* data, unsigned short length);
    // Gives up every queued request with outcome MUTUAL_OUTCOME_CLOSED.
    void giveUpQueued();
    void giveUpWith(CPacket* request, int outcome, std::uint32_t sends);
    void trackOutcome(const CPacket* request, int outcome, std::uint32_t sends, MutualDeliveryInfo* out);
    void track(const CPacket* packet, const Tracked& record);
    void forget(const CPacket* packet);
    void deliverAwaitingCommit(std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                               unsigned int length);
    // Back to the pool, with whatever the engine noted of it.
    void dropPacket(CPacket* packet);
    static std::string commitKeyOf(std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                                   unsigned int length);
    // The serial reader asks before each read; no lock.
    bool inputWanted() override;
    void sendSerial(const unsigned char* data, unsigned short length);
    void sendWaitingSerialFrames();
    void handleDatagram(const platform::ReceivedDatagram& datagram);
    void sendUdp(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned short length);
    void sendWaitingDatagrams();
    void countUdpSend(std::uint32_t ip, std::uint16_t port, const unsigned char* data, int length, int result,
                      int error);
    void acknowledge(std::uint32_t ip, std::uint16_t port, const unsigned char* data);
    // The head the response of cmdType received on the channel completes, if
    // any. Under the engine lock.
    Answered matchResponse(PeerChannel* channel, unsigned char cmdType);
    // Releases a head a response completed and sends the channel's next; true
    // (and *info set) when it was a numbered request. Under the engine lock.
    bool finishAnswered(const Answered& done, MutualDeliveryInfo* info);
    void sendHead(const PeerChannel* channel, const CPacket* head);
    void onSocketMessage(WPARAM wParam, LPARAM lParam);
    void onSendMessage(WPARAM wParam, CPacket* packet);
    void onFrame(const std::uint8_t* frame, int length) override;
    void onDropped(const std::uint8_t* bytes, int length) override;
    void trace(MutualTraceReason reason, std::uint32_t ip, std::uint16_t port, const unsigned char* data,
               int length, int size = 0);
    // The exchange events (MUTUAL_TRACE_EXCHANGES), with the field of their
    // reason set.
    void traceExchange(MutualTraceReason reason, std::uint32_t ip, std::uint16_t port, const unsigned char* data,
                       int length, int attempt, int error, int detail);
    // Why a response that matched no request ended nothing.
    int notAnswerReason(const PeerChannel* channel, unsigned char cmdType);
    // Posts a received frame; an answer to one of the application's requests
    // (mustArrive) waits in the engine when the window refuses it. True when
    // the window took it.
    // record: what the delivered packet carries (getDeliveryInfo), noted
    // before it is posted.
    bool deliver(std::uint32_t ip, std::uint16_t port, const unsigned char* data, unsigned int length,
                 bool mustArrive, const Tracked* record = nullptr);
    bool postToApplication(HWND wnd, DeliveryKind kind, CPacket* packet);
    // Posts the waiting outcomes in order; true when none waits any more.
    bool postWaitingOutcomes();
    void keepOutcome(DeliveryKind kind, CPacket* packet);
    void releaseWaitingOutcomes();
    void writeText(const char* text);

    SerialReassembler reassembler{rules};  // the serial reader's alone
    std::uint16_t localPort = 0;  // network byte order
    std::uint32_t localIp = 0;    // network byte order
    const std::unique_ptr<UdpBatch> udpBatch;  // under the engine lock
    SerialBatch serialBatch;                   // under the engine lock
    UdpSocket udp;
    std::atomic<bool> endRequested{false};  // close() told the thread to end
    platform::Mutex lifecycleLock;           // start, close and shutdown take turns
    RingQueue<Outcome> waitingOutcomes;      // under the engine lock
    MutualTraceHook traceHook = nullptr;     // under the engine lock
    void* traceContext = nullptr;
    unsigned int traceEvents = MUTUAL_TRACE_DROPS;  // under the engine lock
    bool broadcastAllowed = false;                   // under the engine lock
    bool acceptingSends = false;                     // under the engine lock: started, not closed
    std::size_t queueLimit = 0;                      // under the engine lock; 0 no bound
    bool ackOnCommit = false;                        // under the engine lock
    std::uint32_t lastRequestId = 0;                 // under the engine lock
    // Numbered requests and the deliveries that carry something; a leaf lock
    // of its own, so that recoverPacket needs no engine lock.
    platform::Mutex trackedLock;
    std::unordered_map<const CPacket*, Tracked> tracked;
    std::atomic<std::size_t> trackedCount{0};  // tracked.size(), read without the lock
    std::unordered_map<std::string, int> uncommitted;  // under trackedLock: copies awaiting commit
    std::shared_ptr<ReceiveWorkers> workers;  // the group this engine leads; null with one worker
    std::atomic<ReceiveWorkers*> workersSeen{nullptr};
    SharedLog* groupLog = nullptr;            // a worker's: the group's log, its own lock
    bool groupLead = false;                   // worker 0 of a group: writes the group's texts
    // Declared last, so that they go first: both are stopped by then.
    SerialPort serial{*this};
    SubWinThread window{*this};
};

}  // namespace mutual
