// The exported exchange classes: each owns one engine of its protocol and
// forwards every call to it unchanged. The two forward alike; the public
// headers keep them two classes of one pointer each, so the forwarding is
// written once, for both, by the macro below.
#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"
#include "engine/mutual_engine.h"
#include "protocol/custom_frame.h"
#include "protocol/kiv_frame.h"
#include "transport/udp_socket.h"

namespace {

constexpr const char kKivLogFolder[] = "kivLog";
constexpr const char kCustomLogFolder[] = "customLog";

bool startEngine(mutual::CMutualEngine* engine, const char* logFolder, HWND hwnd, unsigned long msg) {
    engine->setLogFolder(logFolder);
    return engine->start(hwnd, static_cast<UINT>(msg));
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
    void Facade::close() { engine->close(); }                                                                        \
    bool Facade::isStart() { return engine->isStart(); }                                                             \
    bool Facade::openUdp(unsigned short port) { return engine->openUdp(port); }                                      \
    bool Facade::closeUdp() { return engine->closeUdp(); }                                                           \
    bool Facade::isOpenUdp() { return engine->isOpenUdp(); }                                                         \
    bool Facade::openSerial(unsigned int comNumber, unsigned int baudRate) {                                         \
        return engine->openSerial(comNumber, baudRate);                                                              \
    }                                                                                                                \
    bool Facade::closeSerial() { return engine->closeSerial(); }                                                     \
    bool Facade::isOpenSerial() { return engine->isOpenSerial(); }                                                   \
    unsigned char Facade::getSerialId() { return engine->getSerialId(); }                                            \
    void Facade::sendReq(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length,    \
                         unsigned char retries, unsigned char interval) {                                            \
        engine->sendReq(ip, port, data, length, retries, interval);                                                  \
    }                                                                                                                \
    void Facade::sendRsp(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length) {  \
        engine->sendRsp(ip, port, data, length);                                                                     \
    }                                                                                                                \
    void Facade::recoverPacket(CPacket* packet) { engine->recoverPacket(packet); }                                   \
    bool Facade::givePacketBack(CPacket* packet) { return engine->recoverPacket(packet); }                           \
    int Facade::sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length, \
                            unsigned char retries, unsigned char interval, std::uint32_t* requestId) {               \
        return engine->sendRequest(ip, port, data, length, retries, interval, requestId);                            \
    }                                                                                                                \
    int Facade::sendResponse(unsigned long ip, unsigned short port, const unsigned char* data,                       \
                             unsigned short length) {                                                                \
        return engine->sendResponse(ip, port, data, length);                                                         \
    }                                                                                                                \
    bool Facade::getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {                                  \
        return engine->getDeliveryInfo(packet, info);                                                                \
    }                                                                                                                \
    void Facade::setQueueLimit(std::size_t requestsPerPeer) { engine->setQueueLimit(requestsPerPeer); }              \
    void Facade::setAckOnCommit(bool on) { engine->setAckOnCommit(on); }                                             \
    bool Facade::commitPacket(CPacket* packet) { return engine->commitPacket(packet); }                              \
    MutualCounters Facade::getCounters() { return engine->getCounters(); }                                           \
    void Facade::setTraceHook(MutualTraceHook hook, void* context) { engine->setTraceHook(hook, context); }          \
    void Facade::setTraceEvents(unsigned int events) { engine->setTraceEvents(events); }                             \
    bool Facade::setBroadcast(bool allow) { return engine->setBroadcast(allow); }                                    \
    void Facade::setLogFileLimit(unsigned long long bytes) { engine->setLogFileLimit(bytes); }                       \
    void Facade::setPeerLimit(unsigned long limit) { engine->setPeerLimit(limit); }

CKivMutual::CKivMutual() : engine(new mutual::CMutualEngine(mutual::FrameRules::kiv())) {}

MUTUAL_FORWARD_EXCHANGE(CKivMutual, kKivLogFolder)

unsigned char CKivMutual::calculateChecksum(unsigned char* const frame) { return mutual::kiv::checksum(frame); }
unsigned long CKivMutual::getLocalIP() { return mutual::getLocalIP(); }

CCustomMutual::CCustomMutual(unsigned char protocolType)
    : engine(new mutual::CMutualEngine(mutual::FrameRules::custom(protocolType))) {}

MUTUAL_FORWARD_EXCHANGE(CCustomMutual, kCustomLogFolder)

unsigned char CCustomMutual::getProtocolType() { return engine->frameRules().protocolType(); }
unsigned char CCustomMutual::calculateChecksum(unsigned char* const frame) { return mutual::custom::checksum(frame); }

#undef MUTUAL_FORWARD_EXCHANGE
