/*
 * Forwards to a socket object that may be null after a failed allocation; start then answers false
 * and getSocket the invalid socket.
 */
#include "mutual/event_udp.h"

#include <new>

#include "transport/udp_socket.h"

CEventUdp::CEventUdp() : impl(new (std::nothrow) mutual::UdpSocket) {}

CEventUdp::~CEventUdp() {
    delete impl;
    impl = nullptr;
}

bool CEventUdp::start(unsigned short port, HWND hwnd, unsigned long msg) {
    return impl != nullptr && impl->open(port, hwnd, static_cast<unsigned int>(msg));
}

void CEventUdp::close() {
    if (impl != nullptr) {
        impl->close();
    }
}

bool CEventUdp::isStart() { return impl != nullptr && impl->isOpen(); }

unsigned int CEventUdp::getSocket() { return impl != nullptr ? impl->getSocket() : mutual::platform::kInvalidSocket; }

// Needs no socket object, so it works before start and after a failed allocation.
unsigned long CEventUdp::getLocalIP() { return mutual::getLocalIP(); }
