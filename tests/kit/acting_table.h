// A peer table with an owner around it, as the engine is one: it carries out
// what each table operation answers (sends, releases, give-ups) through
// virtual hooks a suite overrides to record them.
#pragma once

#include "engine/peer_table.h"

namespace mutual::test {

class ActingTable : public PeerTable {
public:
    virtual ~ActingTable() = default;

    virtual void releasePacket(CPacket*) {}
    virtual void sendRaw(unsigned long, unsigned short, const unsigned char*, unsigned short) {}
    virtual bool isResponse(CPacket*, unsigned char) { return false; }
    virtual void onGiveUp(CPacket*) {}

    // The request onto the channel; sent when it is the head, given up when
    // the table refuses it.
    void queue(PeerChannel* channel, CPacket* request) {
        switch (queueRequest(channel, request)) {
            case QueueResult::sendNow:
                send(channel, request);
                break;
            case QueueResult::refused:
                onGiveUp(request);
                break;
            case QueueResult::waiting:
                break;
        }
    }

    // A response received on the channel: the completed head released, the
    // next one sent.
    bool match(PeerChannel* channel, unsigned char cmdType) {
        PeerChannel* owner = channel->head() != nullptr && isResponse(channel->head(), cmdType) ? channel : nullptr;
        if (owner == nullptr) {
            PeerChannel* broadcast = broadcastFallback(channel);
            if (broadcast != nullptr && isResponse(broadcast->head(), cmdType)) owner = broadcast;
        }
        if (owner == nullptr) return false;
        const Answered done = completeHead(owner);
        releasePacket(done.request);
        if (done.next != nullptr) send(done.channel, done.next);
        return true;
    }

    // A response that only the broadcast channel of its port can answer.
    bool matchBroadcast(unsigned short port, unsigned char cmdType) {
        PeerChannel outside;
        outside.port = port;
        return match(&outside, cmdType);
    }

    // One retransmission pass, each step carried out in its order.
    void tickAll() {
        beginPass();
        PassStep step;
        while (nextStep(&step)) {
            if (step.kind == PassStep::Kind::resend) {
                send(step.channel, step.request);
                continue;
            }
            if (step.next != nullptr) send(step.channel, step.next);
            onGiveUp(step.request);
        }
    }

    // A channel the table does not take is destroyed, its requests given up.
    bool add(PeerChannel* channel) {
        if (addChannel(channel)) return true;
        while (!channel->requests.empty()) {
            CPacket* request = channel->requests.front();
            channel->requests.pop_front();
            onGiveUp(request);
        }
        delete channel;
        return false;
    }

private:
    void send(const PeerChannel* channel, const CPacket* request) {
        sendRaw(channel->ip, channel->port, request->data, request->length);
    }
};

}  // namespace mutual::test
