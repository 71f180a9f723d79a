#include "harness/kiv_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/measure.h"
#include "harness/raw_udp.h"

namespace bench {

std::uint16_t freeUdpPort() {
    RawUdp probe(0);
    return probe.port();
}

void buildKivFrame(std::uint8_t* frame, int length, std::uint8_t cmd) {
    std::memset(frame, 0, length);
    frame[0] = static_cast<std::uint8_t>(length);
    frame[1] = 0;
    frame[2] = 1;
    frame[6] = cmd;
    if (length > 8) {
        frame[7] = 3;
        frame[8] = 1;
    }
    frame[length - 1] = CKivMutual::calculateChecksum(frame);
}

KivApp::KivApp(std::uint16_t udpPort) : port(udpPort) {
    server = std::thread([this] { serve(); });
    while (window.load() == nullptr) std::this_thread::yield();
    if (!exchange.start(window.load(), kDeliveryMessage)) {
        std::fprintf(stderr, "bench: CKivMutual::start failed\n");
        std::exit(2);
    }
    if (udpPort != 0 && !exchange.openUdp(udpPort)) {
        std::fprintf(stderr, "bench: CKivMutual::openUdp(%u) failed\n", udpPort);
        std::exit(2);
    }
}

KivApp::~KivApp() {
    closeAndWait(exchange);
    stopping.store(true);
    server.join();
}

bool KivApp::waitDelivered(std::uint64_t count, int timeoutMs) const {
    std::int64_t deadline = nowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    while (delivered() < count) {
        if (nowNs() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void KivApp::serve() {
    HWND own = mutual::createMessageWindow();
    window.store(own);
    mutual::Message message;
    // After stopping, whatever is still queued is returned before the window goes.
    for (;;) {
        bool stop = stopping.load();
        if (!mutual::getMessage(own, &message, stop ? 0 : 20)) {
            if (stop) break;
            continue;
        }
        if (message.message != kDeliveryMessage) continue;
        exchange.recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
        (message.wParam == 0 ? frames : giveUps).fetch_add(1, std::memory_order_release);
    }
    mutual::destroyMessageWindow(own);
}

KivHost::KivHost(std::uint16_t udpPort) : window(mutual::createMessageWindow()), port(udpPort) {
    if (window == nullptr || !exchange.start(window, kDeliveryMessage) || !exchange.openUdp(udpPort)) {
        std::fprintf(stderr, "bench: cannot start the host CKivMutual on port %u\n", udpPort);
        std::exit(2);
    }
}

KivHost::~KivHost() {
    closeAndWait(exchange);
    WPARAM kind;
    std::uint8_t cmd;
    while (nextDelivery(0, &kind, &cmd)) {
    }
    mutual::destroyMessageWindow(window);
}

int KivHost::roundTrip(std::uint32_t ip, std::uint16_t port, std::uint8_t* frame, int length) {
    exchange.sendReq(ip, port, frame, static_cast<unsigned short>(length), 3, 1);
    WPARAM kind;
    std::uint8_t cmd;
    while (nextDelivery(1000, &kind, &cmd)) {
        if (kind == 0 && cmd == (frame[6] | 0x80)) return 1;
    }
    return 0;
}

bool KivHost::nextDelivery(int timeoutMs, WPARAM* kind, std::uint8_t* cmd, std::uint32_t* ip, std::uint16_t* port) {
    mutual::Message message;
    while (mutual::getMessage(window, &message, timeoutMs)) {
        if (message.message != kDeliveryMessage) continue;
        CPacket* packet = reinterpret_cast<CPacket*>(message.lParam);
        *kind = message.wParam;
        *cmd = packet->length > 6 ? packet->data[6] : 0;
        if (ip != nullptr) *ip = packet->ip;
        if (port != nullptr) *port = packet->port;
        exchange.recoverPacket(packet);
        return true;
    }
    return false;
}

void closeAndWait(CKivMutual& exchange) {
    exchange.close();
    std::int64_t deadline = nowNs() + 5'000'000'000;
    while (exchange.isStart() && nowNs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace bench
