// The exported exchange classes: each owns one engine of its protocol and
// forwards every call to it unchanged.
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

CKivMutual::CKivMutual() : engine(new mutual::CMutualEngine(mutual::FrameRules::kiv())) {}

CKivMutual::~CKivMutual() {
    delete engine;
    engine = nullptr;
}

bool CKivMutual::start(HWND hwnd, unsigned long msg) { return startEngine(engine, kKivLogFolder, hwnd, msg); }
void CKivMutual::close() { engine->close(); }
bool CKivMutual::isStart() { return engine->isStart(); }
bool CKivMutual::openUdp(unsigned short port) { return engine->openUdp(port); }
bool CKivMutual::closeUdp() { return engine->closeUdp(); }
bool CKivMutual::isOpenUdp() { return engine->isOpenUdp(); }
bool CKivMutual::openSerial(unsigned int comNumber, unsigned int baudRate) {
    return engine->openSerial(comNumber, baudRate);
}
bool CKivMutual::closeSerial() { return engine->closeSerial(); }
bool CKivMutual::isOpenSerial() { return engine->isOpenSerial(); }
unsigned char CKivMutual::getSerialId() { return engine->getSerialId(); }

void CKivMutual::sendReq(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length,
                         unsigned char retries, unsigned char interval) {
    engine->sendReq(ip, port, data, length, retries, interval);
}

void CKivMutual::sendRsp(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length) {
    engine->sendRsp(ip, port, data, length);
}

void CKivMutual::recoverPacket(CPacket* packet) { engine->recoverPacket(packet); }
bool CKivMutual::givePacketBack(CPacket* packet) { return engine->recoverPacket(packet); }
int CKivMutual::sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                          unsigned char retries, unsigned char interval, std::uint32_t* requestId) {
    return engine->sendRequest(ip, port, data, length, retries, interval, requestId);
}
int CKivMutual::sendResponse(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length) {
    return engine->sendResponse(ip, port, data, length);
}
bool CKivMutual::getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {
    return engine->getDeliveryInfo(packet, info);
}
void CKivMutual::setQueueLimit(std::size_t requestsPerPeer) { engine->setQueueLimit(requestsPerPeer); }
void CKivMutual::setAckOnCommit(bool on) { engine->setAckOnCommit(on); }
bool CKivMutual::commitPacket(CPacket* packet) { return engine->commitPacket(packet); }
MutualCounters CKivMutual::getCounters() { return engine->getCounters(); }
void CKivMutual::setTraceHook(MutualTraceHook hook, void* context) { engine->setTraceHook(hook, context); }
void CKivMutual::setTraceEvents(unsigned int events) { engine->setTraceEvents(events); }
bool CKivMutual::setBroadcast(bool allow) { return engine->setBroadcast(allow); }
void CKivMutual::setLogFileLimit(unsigned long long bytes) { engine->setLogFileLimit(bytes); }
void CKivMutual::setPeerLimit(unsigned long limit) { engine->setPeerLimit(limit); }
unsigned char CKivMutual::calculateChecksum(unsigned char* const frame) { return mutual::kiv::checksum(frame); }
unsigned long CKivMutual::getLocalIP() { return mutual::getLocalIP(); }

CCustomMutual::CCustomMutual(unsigned char protocolType) : engine(new mutual::CMutualEngine(mutual::FrameRules::custom(protocolType))) {}

CCustomMutual::~CCustomMutual() {
    delete engine;
    engine = nullptr;
}

bool CCustomMutual::start(HWND hwnd, unsigned long msg) { return startEngine(engine, kCustomLogFolder, hwnd, msg); }
void CCustomMutual::close() { engine->close(); }
bool CCustomMutual::isStart() { return engine->isStart(); }
bool CCustomMutual::openUdp(unsigned short port) { return engine->openUdp(port); }
bool CCustomMutual::closeUdp() { return engine->closeUdp(); }
bool CCustomMutual::isOpenUdp() { return engine->isOpenUdp(); }
bool CCustomMutual::openSerial(unsigned int comNumber, unsigned int baudRate) {
    return engine->openSerial(comNumber, baudRate);
}
bool CCustomMutual::closeSerial() { return engine->closeSerial(); }
bool CCustomMutual::isOpenSerial() { return engine->isOpenSerial(); }
unsigned char CCustomMutual::getSerialId() { return engine->getSerialId(); }

void CCustomMutual::sendReq(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length,
                            unsigned char retries, unsigned char interval) {
    engine->sendReq(ip, port, data, length, retries, interval);
}

void CCustomMutual::sendRsp(unsigned long ip, unsigned short port, unsigned char* const data, unsigned short length) {
    engine->sendRsp(ip, port, data, length);
}

void CCustomMutual::recoverPacket(CPacket* packet) { engine->recoverPacket(packet); }
bool CCustomMutual::givePacketBack(CPacket* packet) { return engine->recoverPacket(packet); }
int CCustomMutual::sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                          unsigned char retries, unsigned char interval, std::uint32_t* requestId) {
    return engine->sendRequest(ip, port, data, length, retries, interval, requestId);
}
int CCustomMutual::sendResponse(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length) {
    return engine->sendResponse(ip, port, data, length);
}
bool CCustomMutual::getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {
    return engine->getDeliveryInfo(packet, info);
}
void CCustomMutual::setQueueLimit(std::size_t requestsPerPeer) { engine->setQueueLimit(requestsPerPeer); }
void CCustomMutual::setAckOnCommit(bool on) { engine->setAckOnCommit(on); }
bool CCustomMutual::commitPacket(CPacket* packet) { return engine->commitPacket(packet); }
MutualCounters CCustomMutual::getCounters() { return engine->getCounters(); }
void CCustomMutual::setTraceHook(MutualTraceHook hook, void* context) { engine->setTraceHook(hook, context); }
void CCustomMutual::setTraceEvents(unsigned int events) { engine->setTraceEvents(events); }
bool CCustomMutual::setBroadcast(bool allow) { return engine->setBroadcast(allow); }
void CCustomMutual::setLogFileLimit(unsigned long long bytes) { engine->setLogFileLimit(bytes); }
void CCustomMutual::setPeerLimit(unsigned long limit) { engine->setPeerLimit(limit); }
unsigned char CCustomMutual::getProtocolType() { return engine->frameRules().protocolType(); }
unsigned char CCustomMutual::calculateChecksum(unsigned char* const frame) { return mutual::custom::checksum(frame); }
