// CPacket construction.
#include "mutual/packet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks a fresh packet across the ends of the 16-bit size range; even size 0 must give a non-null
// buffer.
TEST(Packet, NewPacketHasZeroFieldsAndItsCapacity) {
    for (int size : {0, 1, 16, 100, 1024, 65535}) {
        SCOPED_TRACE(size);
        CPacket packet(size);
        EXPECT_EQ(packet.capacity, size);
        EXPECT_EQ(packet.length, 0);
        EXPECT_EQ(packet.ip, 0u);
        EXPECT_EQ(packet.port, 0);
        EXPECT_EQ(packet.retries, 0);
        EXPECT_EQ(packet.interval, 0);
        EXPECT_EQ(packet.reserved, 0u);
        ASSERT_NE(packet.data, nullptr);
        std::memset(packet.data, 0xA5, packet.capacity);  // the whole buffer is writable
    }
}

TEST(Packet, CapacityKeepsTheLow16BitsAndTheBufferMatchesIt) {
    // 65536 + 20 is 0x10014, whose low 16 bits are 0x0014, so the capacity is 20. Writes must be
    // bounded by capacity, not by the size asked for.
    CPacket packet(65536 + 20);
    EXPECT_EQ(packet.capacity, 20);
    std::memset(packet.data, 0, packet.capacity);
}

}  // namespace
