// The peer table answers lookups from an index beside its channel array;
// these cases check that every answer is still the one a scan of the array
// in order gives, through reassignment, busy channels, broadcast channels
// and a serial channel added twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "engine/peer_table.h"

namespace {

using mutual::CPeerChannel;
using mutual::CPeerTable;

std::uint32_t address(unsigned int n) {
    // 10.0.0.n in network order; every fifth peer is a broadcast address.
    const std::uint8_t octets[4] = {10, 0, static_cast<std::uint8_t>(n / 5),
                                    static_cast<std::uint8_t>(n % 5 == 0 ? 255 : n % 5)};
    std::uint32_t value;
    std::memcpy(&value, octets, sizeof value);
    return value;
}

CPeerChannel* scanFind(CPeerTable& table, std::uint32_t ip, std::uint16_t port) {
    for (CPeerChannel* channel : table.channels)
        if (channel->ip == ip && channel->port == port) return channel;
    return nullptr;
}

CPeerChannel* scanBroadcast(CPeerTable& table, std::uint16_t port) {
    for (CPeerChannel* channel : table.channels)
        if (channel->port == port && channel->isBroadcast()) return channel;
    return nullptr;
}

CPeerChannel* scanReassignable(CPeerTable& table) {
    for (CPeerChannel* channel : table.channels)
        if (channel->idleTicks >= CPeerTable::kReassignIdleTicks) return channel;
    return nullptr;
}

TEST(PeerTableIndex, AnswersAsAScanOfTheArrayInOrder) {
    CPeerTable table;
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
                table.channels[random() % table.channels.size()]->queueRequest(request);
                break;
            }
            case 2: {  // a serial port opened again adds a second channel of the same address
                auto* serial = new CPeerChannel(&table);
                serial->ip = 0;
                serial->port = 3;
                table.addChannel(serial);
                break;
            }
            default: {
                const std::uint32_t ip = address(peer());
                const std::uint16_t p = port();
                CPeerChannel* expected = scanFind(table, ip, p);
                if (expected == nullptr) expected = scanReassignable(table);
                const std::size_t before = table.channels.size();
                CPeerChannel* answer = table.findOrCreateChannel(ip, p);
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

}  // namespace
