// An instance with several receive workers: worker 0 is the instance's own
// engine (it leads, and keeps the COM port), workers 1 to N-1 are engines of
// the same protocol owned here. Each worker has its own peer table, lock,
// thread and socket; the sockets share one UDP port, and the system hands
// each datagram to the socket its sender's address and port name
// (platform/udp_share.h). What the application sends to a peer, gives back
// or commits goes to the worker that serves that peer, by the same choice,
// so every peer sees one engine. They share the application's window and
// one log; their counters are summed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/mutual_engine.h"
#include "engine/shared_log.h"
#include "mutual/receive_workers.h"

namespace mutual {

class ReceiveWorkers {
public:
    // Sets lead's number of workers (see MutualWorkersResult). 1 dissolves
    // its group; more makes a new one, its workers engines of lead's rules.
    // Refused while any worker of lead runs.
    static int set(MutualEngine& lead, unsigned int count);
    // The number of workers lead has.
    static unsigned int countOf(MutualEngine& lead);

    ReceiveWorkers(MutualEngine& lead, std::vector<std::unique_ptr<MutualEngine>> others);
    ~ReceiveWorkers();
    ReceiveWorkers(const ReceiveWorkers&) = delete;
    ReceiveWorkers& operator=(const ReceiveWorkers&) = delete;

    int count() const { return static_cast<int>(workers.size()); }
    MutualEngine& worker(int index) { return *workers[static_cast<std::size_t>(index)]; }
    // The worker that serves ip:port (network byte order); the serial peer
    // (ip 0) is worker 0's.
    int indexFor(unsigned long ip, unsigned short port) const;

    // The exchange object's operations, across the workers.
    void setLogFolder(const char* folder);
    bool start(HWND wnd, UINT msg);
    void close();
    // Until every worker's thread has ended after close.
    bool isStart() const { return anyRunning(); }
    // Every worker's socket on port, worker 0's first. A port of 0 is
    // refused: the workers' sockets must name the same port.
    bool openUdp(unsigned short port);
    bool closeUdp();
    bool isOpenUdp() { return lead.isOpenUdp(); }
    bool openSerial(unsigned int comNumber, unsigned int baudRate);
    bool closeSerial() { return lead.closeSerial(); }
    bool isOpenSerial() const { return lead.isOpenSerial(); }
    unsigned char getSerialId() const { return lead.getSerialId(); }
    void sendReq(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                 unsigned char retries, unsigned char interval) {
        serving(ip, port).sendReq(ip, port, data, length, retries, interval);
    }
    void sendRsp(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length) {
        serving(ip, port).sendRsp(ip, port, data, length);
    }
    int sendRequest(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length,
                    unsigned char retries, unsigned char interval, std::uint32_t* requestId) {
        return serving(ip, port).sendRequest(ip, port, data, length, retries, interval, requestId);
    }
    int sendResponse(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short length) {
        return serving(ip, port).sendResponse(ip, port, data, length);
    }
    // A delivered packet goes back to the worker of the peer it names.
    bool recoverPacket(CPacket* packet) { return owner(packet).recoverPacket(packet); }
    bool getDeliveryInfo(const CPacket* packet, MutualDeliveryInfo* info) {
        return owner(packet).getDeliveryInfo(packet, info);
    }
    bool commitPacket(CPacket* packet) { return owner(packet).commitPacket(packet); }
    void setQueueLimit(std::size_t requestsPerPeer);
    void setAckOnCommit(bool on);
    // The hook is called on every worker's thread.
    void setTraceHook(MutualTraceHook hook, void* context);
    void setTraceEvents(unsigned int events);
    bool setBroadcast(bool allow);
    void setLogFileLimit(std::uint64_t bytes) { log.setMaxFileBytes(bytes); }
    // Each worker keeps up to limit peers.
    void setPeerLimit(std::size_t limit);
    MutualCounters getCounters();

private:
    MutualEngine& serving(unsigned long ip, unsigned short port) { return worker(indexFor(ip, port)); }
    MutualEngine& owner(const CPacket* packet);
    bool anyRunning() const;

    MutualEngine& lead;
    SharedLog log;  // before the workers: it outlives their threads
    std::vector<std::unique_ptr<MutualEngine>> owned;
    std::vector<MutualEngine*> workers;  // lead first
};

}  // namespace mutual
