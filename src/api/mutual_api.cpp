// The exported exchange classes: each owns one engine of its protocol and
// forwards every call to it unchanged, or to the engine's group when it has
// more than one receive worker.
#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"
#include "engine/custom_engine.h"
#include "protocol/custom_frame.h"
#include "engine/kiv_engine.h"
#include "engine/receive_workers.h"
#include "protocol/kiv_frame.h"
#include "transport/udp_socket.h"

namespace {

constexpr const char kKivLogFolder[] = "kivLog";
constexpr const char kCustomLogFolder[] = "customLog";

// The call on the engine, or on its group of receive workers when it has
// more than one.
template <typename Call>
auto route(mutual::CMutualEngine* engine, Call call) {
    if (mutual::ReceiveWorkers* group = engine->receiveWorkers()) return call(*group);
    return call(*engine);
}
#define ROUTED(call) route(engine, [&](auto& target) { return target.call; })

bool startEngine(mutual::CMutualEngine* engine, const char* logFolder, HWND hwnd, unsigned long msg) {
    ROUTED(setLogFolder(logFolder));
    return ROUTED(start(hwnd, static_cast<UINT>(msg)));
}

}  // namespace

CKivMutual::CKivMutual() : engine(new mutual::CKivEngine()) {}

CKivMutual::~CKivMutual() {
    delete engine;
    engine = nullptr;
}

bool CKivMutual::start(HWND hwnd, unsigned long msg) { return startEngine(engine, kKivLogFolder, hwnd, msg); }
void CKivMutual::close() { ROUTED(close()); }
bool CKivMutual::isStart() { return ROUTED(isStart()); }
bool CKivMutual::openUdp(unsigned short port) { return ROUTED(openUdp(port)); }
bool CKivMutual::closeUdp() { return ROUTED(closeUdp()); }
bool CKivMutual::isOpenUdp() { return ROUTED(isOpenUdp()); }
bool CKivMutual::openSerial(unsigned int comNumber, unsigned int baudRate) {
    return ROUTED(openSerial(comNumber, baudRate));
}
bool CKivMutual::closeSerial() { return ROUTED(closeSerial()); }
bool CKivMutual::isOpenSerial() { return ROUTED(isOpenSerial()); }
unsigned char CKivMutual::getSerialId() { return ROUTED(getSerialId()); }

void CKivMutual::sendReq(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length,
                         unsigned char retries, unsigned char interval) {
    ROUTED(sendReq(ip, port, data, length, retries, interval));
}

void CKivMutual::sendRsp(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length) {
    ROUTED(sendRsp(ip, port, data, length));
}

void CKivMutual::recoverPacket(CPacket* packet) { ROUTED(recoverPacket(packet)); }
bool CKivMutual::givePacketBack(CPacket* packet) { return ROUTED(recoverPacket(packet)); }
int CKivMutual::sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                          unsigned char retries, unsigned char interval, std::uint32_t* requestId) {
    return ROUTED(sendRequest(ip, port, data, length, retries, interval, requestId));
}
int CKivMutual::sendResponse(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length) {
    return ROUTED(sendResponse(ip, port, data, length));
}
bool CKivMutual::getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {
    return ROUTED(getDeliveryInfo(packet, info));
}
void CKivMutual::setQueueLimit(std::size_t requestsPerPeer) { ROUTED(setQueueLimit(requestsPerPeer)); }
void CKivMutual::setAckOnCommit(bool on) { ROUTED(setAckOnCommit(on)); }
bool CKivMutual::commitPacket(CPacket* packet) { return ROUTED(commitPacket(packet)); }
MutualCounters CKivMutual::getCounters() { return ROUTED(getCounters()); }
void CKivMutual::setTraceHook(MutualTraceHook hook, void* context) { ROUTED(setTraceHook(hook, context)); }
void CKivMutual::setTraceEvents(unsigned int events) { ROUTED(setTraceEvents(events)); }
bool CKivMutual::setBroadcast(bool allow) { return ROUTED(setBroadcast(allow)); }
void CKivMutual::setLogFileLimit(unsigned long long bytes) { ROUTED(setLogFileLimit(bytes)); }
void CKivMutual::setPeerLimit(unsigned long limit) { ROUTED(setPeerLimit(limit)); }
int CKivMutual::setReceiveWorkers(unsigned int count) {
    return mutual::ReceiveWorkers::set(*engine, count, [] { return std::make_unique<mutual::CKivEngine>(); });
}
unsigned int CKivMutual::getReceiveWorkers() { return mutual::ReceiveWorkers::countOf(*engine); }
unsigned char CKivMutual::calculateChecksum(unsigned char* const frame) { return mutual::kiv::checksum(frame); }
unsigned long CKivMutual::getLocalIP() { return mutual::getLocalIP(); }

CCustomMutual::CCustomMutual(unsigned char protocolType) : engine(new mutual::CCustomEngine(protocolType)) {}

CCustomMutual::~CCustomMutual() {
    delete engine;
    engine = nullptr;
}

bool CCustomMutual::start(HWND hwnd, unsigned long msg) { return startEngine(engine, kCustomLogFolder, hwnd, msg); }
void CCustomMutual::close() { ROUTED(close()); }
bool CCustomMutual::isStart() { return ROUTED(isStart()); }
bool CCustomMutual::openUdp(unsigned short port) { return ROUTED(openUdp(port)); }
bool CCustomMutual::closeUdp() { return ROUTED(closeUdp()); }
bool CCustomMutual::isOpenUdp() { return ROUTED(isOpenUdp()); }
bool CCustomMutual::openSerial(unsigned int comNumber, unsigned int baudRate) {
    return ROUTED(openSerial(comNumber, baudRate));
}
bool CCustomMutual::closeSerial() { return ROUTED(closeSerial()); }
bool CCustomMutual::isOpenSerial() { return ROUTED(isOpenSerial()); }
unsigned char CCustomMutual::getSerialId() { return ROUTED(getSerialId()); }

void CCustomMutual::sendReq(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length,
                            unsigned char retries, unsigned char interval) {
    ROUTED(sendReq(ip, port, data, length, retries, interval));
}

void CCustomMutual::sendRsp(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length) {
    ROUTED(sendRsp(ip, port, data, length));
}

void CCustomMutual::recoverPacket(CPacket* packet) { ROUTED(recoverPacket(packet)); }
bool CCustomMutual::givePacketBack(CPacket* packet) { return ROUTED(recoverPacket(packet)); }
int CCustomMutual::sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                          unsigned char retries, unsigned char interval, std::uint32_t* requestId) {
    return ROUTED(sendRequest(ip, port, data, length, retries, interval, requestId));
}
int CCustomMutual::sendResponse(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length) {
    return ROUTED(sendResponse(ip, port, data, length));
}
bool CCustomMutual::getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {
    return ROUTED(getDeliveryInfo(packet, info));
}
void CCustomMutual::setQueueLimit(std::size_t requestsPerPeer) { ROUTED(setQueueLimit(requestsPerPeer)); }
void CCustomMutual::setAckOnCommit(bool on) { ROUTED(setAckOnCommit(on)); }
bool CCustomMutual::commitPacket(CPacket* packet) { return ROUTED(commitPacket(packet)); }
MutualCounters CCustomMutual::getCounters() { return ROUTED(getCounters()); }
void CCustomMutual::setTraceHook(MutualTraceHook hook, void* context) { ROUTED(setTraceHook(hook, context)); }
void CCustomMutual::setTraceEvents(unsigned int events) { ROUTED(setTraceEvents(events)); }
bool CCustomMutual::setBroadcast(bool allow) { return ROUTED(setBroadcast(allow)); }
void CCustomMutual::setLogFileLimit(unsigned long long bytes) { ROUTED(setLogFileLimit(bytes)); }
void CCustomMutual::setPeerLimit(unsigned long limit) { ROUTED(setPeerLimit(limit)); }
unsigned char CCustomMutual::getProtocolType() { return engine->getProtocolType(); }
int CCustomMutual::setReceiveWorkers(unsigned int count) {
    const unsigned char type = engine->getProtocolType();
    return mutual::ReceiveWorkers::set(*engine, count,
                                       [type] { return std::make_unique<mutual::CCustomEngine>(type); });
}
unsigned int CCustomMutual::getReceiveWorkers() { return mutual::ReceiveWorkers::countOf(*engine); }
unsigned char CCustomMutual::calculateChecksum(unsigned char* const frame) { return mutual::custom::checksum(frame); }
