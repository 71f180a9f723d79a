/*
 * Puts two library classes that have no common base behind one virtual interface, so that callers
 * pick the protocol once and need not know which class works underneath. makeExchange() chooses
 * the class from the protocol and wraps it in ExchangeOf, whose overrides pass arguments and
 * results through unchanged. The wrapper keeps no state beside the wrapped object, so order rules
 * and failure results are those of the library class.
 */
#include "exchange.h"

#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"

namespace cli {

namespace {

// A template fits because the calls need matching names and arguments, not a base class; a library
// class that lacks one of them fails to compile once makeExchange() uses it.
template <class Api>
class ExchangeOf final : public Exchange {
public:
    template <class... Args>
    explicit ExchangeOf(Args... args) : api(args...) {}

    bool start(HWND window, unsigned long message) override { return api.start(window, message); }
    void close() override { api.close(); }
    bool openUdp(unsigned short port) override { return api.openUdp(port); }
    bool openSerial(unsigned int comNumber, unsigned int baudRate) override {
        return api.openSerial(comNumber, baudRate);
    }
    bool closeSerial() override { return api.closeSerial(); }
    void sendReq(unsigned long ip, unsigned short port, unsigned char* data, unsigned short length,
                 unsigned char retries, unsigned char interval) override {
        api.sendReq(ip, port, data, length, retries, interval);
    }
    void sendRsp(unsigned long ip, unsigned short port, unsigned char* data, unsigned short length) override {
        api.sendRsp(ip, port, data, length);
    }
    int sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                    unsigned char retries, unsigned char interval, std::uint32_t* requestId) override {
        return api.sendRequest(ip, port, data, length, retries, interval, requestId);
    }
    int sendResponse(unsigned long ip, unsigned short port, const unsigned char* data,
                     unsigned short length) override {
        return api.sendResponse(ip, port, data, length);
    }
    bool getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) override {
        return api.getDeliveryInfo(packet, info);
    }
    void recoverPacket(CPacket* packet) override { api.recoverPacket(packet); }
    void setTraceHook(MutualTraceHook hook, void* context) override { api.setTraceHook(hook, context); }
    void setTraceEvents(unsigned int events) override { api.setTraceEvents(events); }
    bool setBroadcast(bool allow) override { return api.setBroadcast(allow); }
    MutualCounters getCounters() override { return api.getCounters(); }

    void setQueueLimit(std::size_t requestsPerPeer) override { api.setQueueLimit(requestsPerPeer); }
    void setAckOnCommit(bool on) override { api.setAckOnCommit(on); }
    bool commitPacket(CPacket* packet) override { return api.commitPacket(packet); }

private:
    // Held by value, so the library object is built in place and ends with the wrapper, which
    // callers destroy through Exchange's virtual destructor.
    Api api;
};

}  // namespace

std::unique_ptr<Exchange> makeExchange(const FrameProtocol& protocol) {
    // Kiv takes no constructor argument; a custom engine gets the protocol type, so type 7 yields
    // a CCustomMutual built with 7.
    if (protocol.isKiv()) {
        return std::make_unique<ExchangeOf<CKivMutual>>();
    }
    return std::make_unique<ExchangeOf<CCustomMutual>>(protocol.protocolType());
}

}  // namespace cli
