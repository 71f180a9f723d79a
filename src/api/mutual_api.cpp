// The exported exchange classes: each owns one engine of its protocol and
// forwards every call to it unchanged, or to the engine's group when it has
// more than one receive worker. The two forward alike; the public
// headers keep them two classes of one pointer each, so the forwarding is
// written once, for both, by the macro below.
#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"
#include "engine/mutual_engine.h"
#include "engine/receive_workers.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"
#include "transport/udp_socket.h"

namespace {

// The expansion of the forwarding macro for CKivMutual passes this folder to startEngine. Each
// façade has its own, so which folder an engine gets depends on the class the host made and not on
// anything passed to start.
constexpr const char kKivLogFolder[] = "kivLog";
constexpr const char kCustomLogFolder[] = "customLog";

// The call on the engine, or on its group of receive workers when it has
// more than one.
template <typename Call>
auto route(mutual::MutualEngine* engine, Call call) {
    // The group is looked up anew on each forwarded call, so the target is whatever
    // receiveWorkers() answers at that moment; null selects the engine itself. The return type is
    // a plain auto deduced from both returns, so a routed method needs the same return type on
    // MutualEngine and on ReceiveWorkers, or the instantiation does not compile.
    if (mutual::ReceiveWorkers* group = engine->receiveWorkers()) return call(*group);
    return call(*engine);
}
// ROUTED(close()) becomes route(engine, [&](auto& target) { return target.close(); }). It needs a
// variable named engine in scope: the façade's member, or the parameter of startEngine. The
// generic lambda is compiled for both target types, so a method added to one of them must be added
// to the other before it can be routed. Capturing by reference is enough because route runs the
// lambda before it returns, while the caller's arguments still live. Commas inside the call's own
// parentheses do not split the macro argument.
#define ROUTED(call) route(engine, [&](auto& target) { return target.call; })

// Shared by both façades' start, which differ in the log folder alone. The bool returned is that
// of the engine's or group's start; setLogFolder contributes nothing to it.
bool startEngine(mutual::MutualEngine* engine, const char* logFolder, HWND hwnd, unsigned long msg) {
    // The folder is set before start, so that a starting target already has it; the other order
    // would start the target without this folder.
    ROUTED(setLogFolder(logFolder));
    // The message number arrives as unsigned long, which is wider than UINT on platforms with a
    // 64-bit long, hence the explicit narrowing.
    return ROUTED(start(hwnd, static_cast<UINT>(msg)));
}

}  // namespace

// Every operation the two façades share, defined for Facade with the log
// folder logFolder.
#define MUTUAL_FORWARD_EXCHANGE(Facade, logFolder)                                                                   \
    Facade::~Facade() {                                                                                              \
        delete engine;                                                                                               \
        engine = nullptr;                                                                                            \
    }                                                                                                                \
    bool Facade::start(HWND hwnd, unsigned long msg) { return startEngine(engine, logFolder, hwnd, msg); }           \
    void Facade::close() { ROUTED(close()); }                                                                        \
    bool Facade::isStart() { return ROUTED(isStart()); }                                                             \
    bool Facade::openUdp(unsigned short port) { return ROUTED(openUdp(port)); }                                      \
    bool Facade::closeUdp() { return ROUTED(closeUdp()); }                                                           \
    bool Facade::isOpenUdp() { return ROUTED(isOpenUdp()); }                                                         \
    bool Facade::openSerial(unsigned int comNumber, unsigned int baudRate) {                                         \
        return ROUTED(openSerial(comNumber, baudRate));                                                              \
    }                                                                                                                \
    bool Facade::closeSerial() { return ROUTED(closeSerial()); }                                                     \
    bool Facade::isOpenSerial() { return ROUTED(isOpenSerial()); }                                                   \
    unsigned char Facade::getSerialId() { return ROUTED(getSerialId()); }                                            \
    void Facade::sendReq(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length,    \
                         unsigned char retries, unsigned char interval) {                                            \
        ROUTED(sendReq(ip, port, data, length, retries, interval));                                                  \
    }                                                                                                                \
    void Facade::sendRsp(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length) {  \
        ROUTED(sendRsp(ip, port, data, length));                                                                     \
    }                                                                                                                \
    void Facade::recoverPacket(CPacket* packet) { ROUTED(recoverPacket(packet)); }                                   \
    bool Facade::givePacketBack(CPacket* packet) { return ROUTED(recoverPacket(packet)); }                           \
    int Facade::sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length, \
                            unsigned char retries, unsigned char interval, std::uint32_t* requestId) {               \
        return ROUTED(sendRequest(ip, port, data, length, retries, interval, requestId));                            \
    }                                                                                                                \
    int Facade::sendResponse(unsigned long ip, unsigned short port, const unsigned char* data,                       \
                             unsigned short length) {                                                                \
        return ROUTED(sendResponse(ip, port, data, length));                                                         \
    }                                                                                                                \
    bool Facade::getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {                                  \
        return ROUTED(getDeliveryInfo(packet, info));                                                                \
    }                                                                                                                \
    void Facade::setQueueLimit(std::size_t requestsPerPeer) { ROUTED(setQueueLimit(requestsPerPeer)); }              \
    void Facade::setAckOnCommit(bool on) { ROUTED(setAckOnCommit(on)); }                                             \
    bool Facade::commitPacket(CPacket* packet) { return ROUTED(commitPacket(packet)); }                              \
    MutualCounters Facade::getCounters() { return ROUTED(getCounters()); }                                           \
    void Facade::setTraceHook(MutualTraceHook hook, void* context) { ROUTED(setTraceHook(hook, context)); }          \
    void Facade::setTraceEvents(unsigned int events) { ROUTED(setTraceEvents(events)); }                             \
    bool Facade::setBroadcast(bool allow) { return ROUTED(setBroadcast(allow)); }                                    \
    void Facade::setLogFileLimit(unsigned long long bytes) { ROUTED(setLogFileLimit(bytes)); }                       \
    void Facade::setPeerLimit(unsigned long limit) { ROUTED(setPeerLimit(limit)); }                                  \
    int Facade::setReceiveWorkers(unsigned int count) { return mutual::ReceiveWorkers::set(*engine, count); }        \
    unsigned int Facade::getReceiveWorkers() { return mutual::ReceiveWorkers::countOf(*engine); }

// The façade owns this engine through a raw pointer, and the destructor from the macro deletes it.
// The forwarding methods do not test the pointer: new either yields an engine or throws, so no
// constructed façade starts out without one.
CKivMutual::CKivMutual() : engine(new mutual::MutualEngine(mutual::FrameRules::kiv())) {}

// In this expansion recoverPacket and givePacketBack make the same call on the target; the first
// drops its bool and the second returns it. setReceiveWorkers and getReceiveWorkers are the
// exceptions to the routing: they hand the engine itself to ReceiveWorkers, whichever target the
// other calls would pick.
MUTUAL_FORWARD_EXCHANGE(CKivMutual, kKivLogFolder)

unsigned char CKivMutual::calculateChecksum(unsigned char* const frame) { return mutual::kiv::checksum(frame); }
// Needs no engine, so it can be called without an object. The C interface treats a result of 0 as
// no address found.
unsigned long CKivMutual::getLocalIP() { return mutual::getLocalIP(); }

// The protocol type is not checked here; it goes straight into the frame rules, and
// getProtocolType later reads it back from the engine's rules.
CCustomMutual::CCustomMutual(unsigned char protocolType)
    : engine(new mutual::MutualEngine(mutual::FrameRules::custom(protocolType))) {}

// The macro is plain text substitution, so both classes must declare the same signatures and a
// pointer member named engine. A new shared operation goes into the macro once and into both class
// declarations.
MUTUAL_FORWARD_EXCHANGE(CCustomMutual, kCustomLogFolder)

unsigned char CCustomMutual::getProtocolType() { return engine->frameRules().protocolType(); }
// There is no length parameter, so the caller must pass a buffer that holds a whole frame for the
// protocol's checksum function to read.
unsigned char CCustomMutual::calculateChecksum(unsigned char* const frame) { return mutual::custom::checksum(frame); }

#undef MUTUAL_FORWARD_EXCHANGE
#undef ROUTED
