/*
 * Forwards to a port object allocated without throwing: if that fails, impl stays null and each
 * method checks for it, so calls do nothing or give a fixed answer instead of crashing.
 */
#include "mutual/event_serial.h"

#include <new>

#include "transport/event_serial_port.h"

CEventSerial::CEventSerial() : impl(new (std::nothrow) mutual::EventSerialPort) {}

// The port's destructor stops the reader before its pool frees every packet.
CEventSerial::~CEventSerial() {
    delete impl;
    impl = nullptr;
}

bool CEventSerial::open(unsigned char port, unsigned int baud, HWND hwnd, unsigned long msg) {
    return impl != nullptr && impl->openPort(port, baud, hwnd, msg);
}

// With no port object there is nothing to close, which counts as success.
bool CEventSerial::close() { return impl == nullptr || impl->close(); }

bool CEventSerial::isOpen() { return impl != nullptr && impl->isOpen(); }

void CEventSerial::send(unsigned char* data, int length) {
    if (impl != nullptr) impl->write(data, length);
}

unsigned char CEventSerial::getSerialId() { return impl != nullptr ? impl->getSerialId() : 0; }

bool CEventSerial::givePacketBack(CPacket* packet) { return impl != nullptr && impl->recoverPacket(packet); }

// Drops the answer; givePacketBack tells whether the packet was accepted.
void CEventSerial::recoverPacket(CPacket* packet) {
    if (impl != nullptr) impl->recoverPacket(packet);
}
