// One face for the library's two exchange classes, CKivMutual and
// CCustomMutual, which share their operations but no base class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame_protocol.h"
#include "mutual/counters.h"
#include "mutual/outcome.h"
#include "mutual/packet.h"
#include "mutual/win_types.h"

namespace cli {

class Exchange {
public:
    virtual ~Exchange() = default;
    virtual bool start(HWND window, unsigned long message) = 0;
    virtual void close() = 0;
    virtual bool openUdp(unsigned short port) = 0;
    virtual bool openSerial(unsigned int comNumber, unsigned int baudRate) = 0;
    virtual bool closeSerial() = 0;
    virtual void sendReq(unsigned long ip, unsigned short port, unsigned char* data, unsigned short length,
                         unsigned char retries, unsigned char interval) = 0;
    virtual void sendRsp(unsigned long ip, unsigned short port, unsigned char* data, unsigned short length) = 0;
    // The checked forms: a MutualSendResult; a numbered request's delivery
    // info tells how it ended.
    virtual int sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                            unsigned char retries, unsigned char interval, std::uint32_t* requestId) = 0;
    virtual int sendResponse(unsigned long ip, unsigned short port, const unsigned char* data,
                             unsigned short length) = 0;
    virtual bool getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) = 0;
    virtual void recoverPacket(CPacket* packet) = 0;
    virtual void setTraceHook(MutualTraceHook hook, void* context) = 0;
    virtual void setTraceEvents(unsigned int events) = 0;
    virtual bool setBroadcast(bool allow) = 0;
    virtual MutualCounters getCounters() = 0;

    // Acknowledgement on commit and the queue bound.
    virtual void setQueueLimit(std::size_t requestsPerPeer) = 0;
    virtual void setAckOnCommit(bool on) = 0;
    virtual bool commitPacket(CPacket* packet) = 0;
};

// A CKivMutual or a CCustomMutual of the protocol's type.
std::unique_ptr<Exchange> makeExchange(const FrameProtocol& protocol);

}  // namespace cli
