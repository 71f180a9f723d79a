// The request/response exchange with custom frames: 0x55 marks at both ends,
// the length in byte 1, the protocol type in byte 3, the command in byte 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mutual/counters.h"
#include "mutual/exchange.h"
#include "mutual/outcome.h"
#include "mutual/export.h"
#include "mutual/packet.h"
#include "mutual/receive_workers.h"
#include "mutual/win_types.h"

namespace mutual { class MutualEngine; }

class MUTUAL_API CCustomMutual {
public:
    explicit CCustomMutual(unsigned char protocolType);
    ~CCustomMutual();
    CCustomMutual(const CCustomMutual&) = delete;
    CCustomMutual& operator=(const CCustomMutual&) = delete;

    // Log folder "customLog"; otherwise as CKivMutual.
    bool start(HWND hwnd, unsigned long msg);
    void close();
    bool isStart();
    bool openUdp(unsigned short port);
    bool closeUdp();
    bool isOpenUdp();
    bool openSerial(unsigned int comNumber, unsigned int baudRate);
    bool closeSerial();
    bool isOpenSerial();
    unsigned char getSerialId();
    void sendReq(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length,
                 unsigned char retries, unsigned char interval);
    void sendRsp(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length);
    void recoverPacket(CPacket* packet);
    // recoverPacket that answers: false, with the packet left untouched, for
    // one returned twice or never delivered (exchange.h).
    bool givePacketBack(CPacket* packet);
    // The checked sends: a MutualSendResult (mutual/outcome.h), 0 when taken;
    // a refusal sends nothing, keeps nothing and is counted by its reason. A
    // request taken with retries > 0 gets a number (never 0; it wraps) in
    // *requestId, carried by the delivery that ends it; 0 otherwise.
    int sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                    unsigned char retries, unsigned char interval, std::uint32_t* requestId = nullptr);
    int sendResponse(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length);
    // For a packet this object delivered and the application still holds:
    // the request it ends (outcome, sends, time) and, under acknowledgement
    // on commit, whether it awaits commit and is a repeat. False otherwise.
    bool getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info);
    // The most requests one peer's queue holds; 0, the default, sets no bound.
    void setQueueLimit(std::size_t requestsPerPeer);
    // Off by default. On: a received request is acknowledged when the
    // application commits its packet, not when its delivery is posted.
    void setAckOnCommit(bool on);
    // Acknowledges the packet's request if it awaits commit, then gives the
    // packet back as recoverPacket does; false, nothing done, when refused.
    bool commitPacket(CPacket* packet);

    // What the object has done and refused so far (mutual/counters.h); any
    // thread, any time, without stopping it.
    MutualCounters getCounters();
    // Called with every datagram or run of serial bytes the object drops, and
    // why; null stops it. See MutualTraceHook for the rules of the hook.
    void setTraceHook(MutualTraceHook hook, void* context);
    // What the hook is told, as MUTUAL_TRACE_* bits (mutual/counters.h):
    // MUTUAL_TRACE_DROPS alone until set; add MUTUAL_TRACE_EXCHANGES for the
    // resends, failed sends and responses that answered nothing.
    void setTraceEvents(unsigned int events);
    // Lets the UDP port send to broadcast addresses (255.255.255.255 and
    // a.b.c.255), now and at every later openUdp; off unless set. Answers
    // false when the open port refused it.
    bool setBroadcast(bool allow);
    // The largest daily log file in bytes; 0, the default, sets no limit.
    // Lines past it are counted (logLinesOverLimit), not written.
    void setLogFileLimit(unsigned long long bytes);
    // The most peers the object keeps a channel for (65,536 unless set);
    // see exchange.h.
    void setPeerLimit(unsigned long limit);
    // Receive workers (mutual/receive_workers.h): count threads, each with a
    // socket on the one UDP port, every peer always served by the same one.
    // 1, the default, is one engine thread. Set before start (or once close
    // has ended the object); answers a MutualWorkersResult. More than 1 is
    // refused (MUTUAL_WORKERS_NOT_SUPPORTED) where the system cannot steer
    // senders; openUdp then needs a port other than 0. Call it first: the
    // other settings (queue, peer and log file limits, acknowledgement on
    // commit, trace hook, broadcast) made after it reach every worker, those
    // made before it only worker 0.
    int setReceiveWorkers(unsigned int count);
    unsigned int getReceiveWorkers();
    unsigned char getProtocolType();

    // Sum of bytes 1 to N-2 modulo 256, N being byte 1; 0 for N of 2 or less.
    static unsigned char calculateChecksum(unsigned char* const frame);

private:
    mutual::MutualEngine* engine;
};
