// The peer table answers lookups from indexes beside its channel array and
// steps only its busy channels; these cases check that every answer is still
// the one a scan of the array in order gives, through reassignment, busy
// channels, broadcast channels, a serial channel added twice, the channel
// limit and the passes, against a model that visits every channel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <random>
#include <vector>

#include "engine/peer_table.h"
#include "kit/acting_table.h"

namespace {

using mutual::PeerChannel;
using mutual::PeerTable;

std::uint32_t address(unsigned int n) {
    // 10.0.0.n in network order; every fifth peer is a broadcast address.
    const std::uint8_t octets[4] = {10, 0, static_cast<std::uint8_t>(n / 5),
                                    static_cast<std::uint8_t>(n % 5 == 0 ? 255 : n % 5)};
    std::uint32_t value;
    std::memcpy(&value, octets, sizeof value);
    return value;
}

PeerChannel* scanFind(PeerTable& table, std::uint32_t ip, std::uint16_t port) {
    for (PeerChannel* channel : table.channels)
        if (channel->ip == ip && channel->port == port) return channel;
    return nullptr;
}

PeerChannel* scanBroadcast(PeerTable& table, std::uint16_t port) {
    for (PeerChannel* channel : table.channels)
        if (channel->port == port && channel->isBroadcast()) return channel;
    return nullptr;
}

PeerChannel* scanReassignable(PeerTable& table) {
    for (PeerChannel* channel : table.channels)
        if (table.idleTicks(channel) >= PeerTable::kReassignIdleTicks) return channel;
    return nullptr;
}

TEST(PeerTableIndex, AnswersAsAScanOfTheArrayInOrder) {
    mutual::test::ActingTable table;
    std::mt19937 random(7);
    auto peer = [&] { return static_cast<unsigned int>(random() % 40); };
    auto port = [&] { return static_cast<std::uint16_t>(random() % 3 + 1); };
    for (int step = 0; step < 3000; ++step) {
        switch (random() % 10) {
            case 0: {  // time passes: sometimes enough for channels to become reassignable
                const int passes = random() % 3 == 0 ? 3000 : 7;
                for (int i = 0; i < passes; ++i) table.tickAll();
                break;
            }
            case 1: {  // a request keeps a channel busy for a while
                if (table.channels.empty()) break;
                CPacket* request = table.pool.take(8);
                request->length = 8;
                request->data[6] = 0x01;
                request->retries = 1;
                request->interval = 1;
                table.queue(table.channels[random() % table.channels.size()], request);
                break;
            }
            case 2: {  // a serial port opened again adds a second channel of the same address
                auto* serial = new PeerChannel();
                serial->ip = 0;
                serial->port = 3;
                table.add(serial);
                break;
            }
            default: {
                const std::uint32_t ip = address(peer());
                const std::uint16_t p = port();
                PeerChannel* expected = scanFind(table, ip, p);
                if (expected == nullptr) expected = scanReassignable(table);
                const std::size_t before = table.channels.size();
                PeerChannel* answer = table.findOrCreateChannel(ip, p);
                if (expected != nullptr) {
                    ASSERT_EQ(answer, expected) << "step " << step;
                } else {
                    ASSERT_EQ(table.channels.size(), before + 1);
                    ASSERT_EQ(answer, table.channels.back());
                }
            }
        }
        for (unsigned int n = 0; n < 40; n += 3) {
            const std::uint16_t p = static_cast<std::uint16_t>(n % 3 + 1);
            ASSERT_EQ(table.findChannel(address(n), p), scanFind(table, address(n), p)) << "step " << step;
        }
        ASSERT_EQ(table.findChannel(0, 3), scanFind(table, 0, 3));
        for (std::uint16_t p = 1; p <= 3; ++p) ASSERT_EQ(table.findBroadcastChannel(p), scanBroadcast(table, p));
    }
}

// What the table does, written the plain way: every channel in one array,
// every lookup a scan from the first, every pass a step of every channel,
// idle ones included. idleOrder ranks the channels by when they last became
// idle (or were created or reassigned), for the reassignment at the limit.
struct ModelChannel {
    std::uint32_t ip;
    std::uint16_t port;
    std::deque<CPacket*> requests;
    int tickCount = 0;
    int retryCount = 0;
    int idleTicks = 0;
    std::uint64_t idleOrder = 0;

    bool isBroadcast() const {
        unsigned char octets[4];
        std::memcpy(octets, &ip, sizeof octets);
        return octets[3] == 255;
    }
};

enum class Kind { Send, Release, GiveUp };

struct Event {
    Kind kind;
    std::uint32_t ip;  // Send only
    std::uint16_t port;
    const void* packet;  // the packet released or given up; the bytes sent
    bool operator==(const Event& other) const {
        return kind == other.kind && ip == other.ip && port == other.port && packet == other.packet;
    }
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << static_cast<int>(event.kind) << " " << std::hex << event.ip << ":" << event.port << " "
               << event.packet << std::dec;
}

// The table under test: a request's command type is its first byte.
class RecordingTable : public mutual::test::ActingTable {
public:
    void releasePacket(CPacket* packet) override {
        events.push_back({Kind::Release, 0, 0, packet});
        pool.give(packet);
    }
    void sendRaw(unsigned long ip, unsigned short port, const unsigned char* data, unsigned short) override {
        events.push_back({Kind::Send, static_cast<std::uint32_t>(ip), port, data});
    }
    bool isResponse(CPacket* request, unsigned char cmdType) override { return (request->data[0] | 0x80) == cmdType; }
    void onGiveUp(CPacket* request) override {
        events.push_back({Kind::GiveUp, 0, 0, request});
        pool.give(request);
    }
    std::vector<Event> events;
};

class Model {
public:
    explicit Model(std::size_t limit) : limit(limit) {}

    std::vector<ModelChannel> channels;
    std::vector<Event> events;
    std::uint64_t pastLimit = 0, refused = 0, resent = 0, answered = 0, givenUp = 0;

    // Indexes into channels; -1 for none, -2 for the scratch channel.
    int find(std::uint32_t ip, std::uint16_t port) const {
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (channels[i].ip == ip && channels[i].port == port) return static_cast<int>(i);
        return -1;
    }
    int findOrCreate(std::uint32_t ip, std::uint16_t port) {
        int found = find(ip, port);
        if (found >= 0) return found;
        found = firstReassignable();
        if (found >= 0) return reassign(found, ip, port);
        if (channels.size() < limit) return append(ip, port);
        ++pastLimit;
        return -2;
    }
    int forRequest(std::uint32_t ip, std::uint16_t port) {
        int found = find(ip, port);
        if (found >= 0) return found;
        found = firstReassignable();
        if (found >= 0) return reassign(found, ip, port);
        if (channels.size() < limit) return append(ip, port);
        int oldest = -1;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            if (channels[i].requests.empty() &&
                (oldest < 0 || channels[i].idleOrder < channels[static_cast<std::size_t>(oldest)].idleOrder)) {
                oldest = static_cast<int>(i);
            }
        }
        if (oldest >= 0) return reassign(oldest, ip, port);
        ++refused;
        return -1;
    }
    bool add(std::uint32_t ip, std::uint16_t port) {
        if (channels.size() >= limit) return false;
        append(ip, port);
        return true;
    }
    void queue(int index, CPacket* request) {
        ModelChannel& channel = channels[static_cast<std::size_t>(index)];
        channel.requests.push_back(request);
        if (channel.requests.size() == 1) sendHead(channel);
    }
    void refuse(CPacket* request) { events.push_back({Kind::GiveUp, 0, 0, request}); }
    // matchResponse on the channel at index, or on the scratch channel
    // (index -2) of the given port.
    void match(int index, std::uint16_t port, unsigned char cmdType) {
        if (index >= 0) {
            ModelChannel& channel = channels[static_cast<std::size_t>(index)];
            if (completeHead(channel, cmdType)) return;
        }
        for (ModelChannel& channel : channels) {
            if (channel.port == port && channel.isBroadcast()) {
                completeHead(channel, cmdType);
                return;
            }
        }
    }
    void pass() {
        for (ModelChannel& channel : channels) {
            if (channel.requests.empty()) {
                if (channel.idleTicks < PeerTable::kMaxIdleTicks) ++channel.idleTicks;
                continue;
            }
            ++channel.tickCount;
            CPacket* head = channel.requests.front();
            if (channel.tickCount < head->interval * 10) continue;
            channel.tickCount = 0;
            if (channel.retryCount < head->retries) {
                ++channel.retryCount;
                ++resent;
                events.push_back({Kind::Send, channel.ip, channel.port, head->data});
                continue;
            }
            channel.requests.pop_front();
            ++givenUp;
            afterRemoval(channel);
            events.push_back({Kind::GiveUp, 0, 0, head});
        }
    }
    std::size_t queued() const {
        std::size_t count = 0;
        for (const ModelChannel& channel : channels) count += channel.requests.size();
        return count;
    }

private:
    int firstReassignable() const {
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (channels[i].idleTicks >= PeerTable::kReassignIdleTicks) return static_cast<int>(i);
        return -1;
    }
    int reassign(int index, std::uint32_t ip, std::uint16_t port) {
        ModelChannel& channel = channels[static_cast<std::size_t>(index)];
        channel.ip = ip;
        channel.port = port;
        channel.idleTicks = 0;
        channel.idleOrder = ++order;
        return index;
    }
    int append(std::uint32_t ip, std::uint16_t port) {
        ModelChannel channel;
        channel.ip = ip;
        channel.port = port;
        channel.idleOrder = ++order;
        channels.push_back(channel);
        return static_cast<int>(channels.size() - 1);
    }
    void sendHead(ModelChannel& channel) {
        if (channel.requests.empty()) return;
        channel.idleTicks = 0;
        channel.tickCount = 0;
        channel.retryCount = 0;
        events.push_back({Kind::Send, channel.ip, channel.port, channel.requests.front()->data});
    }
    bool completeHead(ModelChannel& channel, unsigned char cmdType) {
        if (channel.requests.empty() || (channel.requests.front()->data[0] | 0x80) != cmdType) return false;
        CPacket* head = channel.requests.front();
        channel.requests.pop_front();
        ++answered;
        // The table files the packet before the next send, and the pool may
        // hand it out again: the event order is release, then send.
        if (channel.requests.empty()) channel.idleOrder = ++order;
        events.push_back({Kind::Release, 0, 0, head});
        sendHead(channel);
        return true;
    }
    void afterRemoval(ModelChannel& channel) {
        if (channel.requests.empty()) {
            channel.idleOrder = ++order;
        } else {
            sendHead(channel);
        }
    }

    std::size_t limit;
    std::uint64_t order = 0;
};

// Random frames, requests and passes over 40 peers on 3 ports and a serial
// port opened now and then, with room for 24 channels: lookups, reassignment
// at 3000 idle passes and at the limit, scratch channels, broadcast matches,
// the order of every send, answer and give-up, and each channel's idle age.
TEST(PeerTableIndex, MatchesAModelThatVisitsEveryChannel) {
    constexpr std::size_t kLimit = 24;
    RecordingTable table;
    table.setChannelLimit(kLimit);
    Model model(kLimit);
    std::mt19937 random(11);
    auto peer = [&] { return static_cast<unsigned int>(random() % 40); };
    auto port = [&] { return static_cast<std::uint16_t>(random() % 3 + 1); };
    auto newRequest = [&] {
        CPacket* request = table.pool.take(8);
        request->length = 8;
        request->data[0] = static_cast<std::uint8_t>(random() % 3 + 1);
        request->retries = static_cast<std::uint8_t>(random() % 3);
        request->interval = static_cast<std::uint8_t>(random() % 3);
        return request;
    };
    auto channelAt = [&](int index) { return index == -2 ? nullptr : table.channels[static_cast<std::size_t>(index)]; };

    for (int step = 0; step < 6000; ++step) {
        const unsigned int choice = random() % 20;
        if (choice == 0) {  // time passes: sometimes long enough for idle channels to be reassigned
            const int passes = random() % 4 == 0 ? 3000 + static_cast<int>(random() % 40) : static_cast<int>(random() % 25);
            for (int i = 0; i < passes; ++i) {
                table.tickAll();
                model.pass();
            }
        } else if (choice < 6) {  // the application queues a request
            const std::uint32_t ip = address(peer());
            const std::uint16_t p = port();
            CPacket* request = newRequest();
            const int expected = model.forRequest(ip, p);
            PeerChannel* channel = table.channelForRequest(ip, p);
            if (expected < 0) {
                ASSERT_EQ(channel, nullptr) << "step " << step;
                model.refuse(request);
                table.onGiveUp(request);  // as the engine does with a refused request
            } else {
                ASSERT_EQ(channel, channelAt(expected)) << "step " << step;
                model.queue(expected, request);
                table.queue(channel, request);
            }
        } else if (choice == 6) {  // a serial port opened again
            auto* serial = new PeerChannel();
            serial->port = 3;
            ASSERT_EQ(table.add(serial), model.add(0, 3)) << "step " << step;
        } else {  // a frame arrives: a request, or a response to something
            const std::uint32_t ip = random() % 8 == 0 ? 0 : address(peer());
            const std::uint16_t p = ip == 0 ? 3 : port();
            const int expected = model.findOrCreate(ip, p);
            PeerChannel* channel = table.findOrCreateChannel(ip, p);
            if (expected == -2) {
                ASSERT_TRUE(table.isScratch(channel)) << "step " << step;
                ASSERT_EQ(channel->ip, ip);
                ASSERT_EQ(channel->port, p);
            } else {
                ASSERT_EQ(channel, channelAt(expected)) << "step " << step;
            }
            if (random() % 2 == 0) {
                const auto cmdType = static_cast<unsigned char>(0x80 | (random() % 3 + 1));
                model.match(expected, p, cmdType);
                table.match(channel, cmdType);
            }
        }

        ASSERT_EQ(table.events, model.events) << "step " << step;
        ASSERT_EQ(table.channels.size(), model.channels.size());
        ASSERT_LE(table.channels.size(), kLimit);
        for (std::size_t i = 0; i < model.channels.size(); ++i) {
            const ModelChannel& expected = model.channels[i];
            const PeerChannel* channel = table.channels[i];
            ASSERT_EQ(channel->ip, expected.ip) << "step " << step << " channel " << i;
            ASSERT_EQ(channel->port, expected.port) << "step " << step << " channel " << i;
            ASSERT_EQ(channel->requests.size(), expected.requests.size()) << "step " << step << " channel " << i;
            ASSERT_EQ(table.idleTicks(channel), expected.idleTicks) << "step " << step << " channel " << i;
        }
        for (unsigned int n = 0; n < 40; ++n) {
            for (std::uint16_t p = 1; p <= 3; ++p) {
                const int expected = model.find(address(n), p);
                ASSERT_EQ(table.findChannel(address(n), p), expected < 0 ? nullptr : channelAt(expected));
            }
        }
        for (std::uint16_t p = 1; p <= 3; ++p) ASSERT_EQ(table.findBroadcastChannel(p), scanBroadcast(table, p));
        ASSERT_EQ(table.queuedRequests(), model.queued());
        ASSERT_EQ(table.framesPastLimit(), model.pastLimit);
        ASSERT_EQ(table.requestsRefusedAtLimit(), model.refused);
        ASSERT_EQ(table.requestsResent(), model.resent);
        ASSERT_EQ(table.requestsAnswered(), model.answered);
        ASSERT_EQ(table.requestsGivenUp(), model.givenUp);
        table.events.clear();
        model.events.clear();
    }
    // The run reached every path it is meant to check.
    EXPECT_GT(table.framesPastLimit(), 0u);
    EXPECT_GT(table.requestsRefusedAtLimit(), 0u);
    EXPECT_GT(table.requestsAnswered(), 0u);
    EXPECT_GT(table.requestsGivenUp(), 0u);
}

}  // namespace
