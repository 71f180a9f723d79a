#include "mutual/packet.h"

CPacket::CPacket(int capacity)
    : retries(0),
      interval(0),
      data(nullptr),
      capacity(static_cast<std::uint16_t>(capacity)),  // only the low 16 bits are kept
      length(0),
      port(0),
      ip(0),
      reserved(0) {
    data = new std::uint8_t[this->capacity];  // contents left as allocated
}

CPacket::~CPacket() {
    delete[] data;
    data = nullptr;
}
