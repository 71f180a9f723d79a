// A byte buffer of fixed capacity with the addressing and retry fields that
// travel with a frame.
#pragma once

#include <cstdint>

#include "mutual/export.h"

class MUTUAL_API CPacket {
public:
    explicit CPacket(int capacity);
    ~CPacket();
    CPacket(const CPacket&) = delete;
    CPacket& operator=(const CPacket&) = delete;

    std::uint8_t retries;    // resends after the first send before give-up
    std::uint8_t interval;   // seconds between sends
    std::uint8_t* data;      // capacity bytes, owned by the packet
    std::uint16_t capacity;  // fixed at construction
    std::uint16_t length;    // valid bytes at the start of data
    std::uint16_t port;      // network byte order; COM number for the serial line
    std::uint32_t ip;        // network byte order; 0 means the serial line
    std::uint32_t reserved;  // 0 at construction, never touched
};
