/*
 * Drives a CKivMutual the way an application does: each delivery arrives as a window message whose
 * lParam carries a CPacket, and each packet taken goes back through recoverPacket. KivApp takes
 * messages in a callback and counts them in atomics that other threads may poll, while KivHost
 * pulls them on the calling thread through nextDelivery. Both destructors close the exchange and
 * wait for it to stop before the window goes.
 */
#include "harness/kiv_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/frames.h"
#include "kit/wait.h"

namespace bench {

void buildKivFrame(std::uint8_t* frame, int length, std::uint8_t cmd) {
    // Terminal address 0.1; a request longer than 8 bytes carries pos 3, state 1.
    const frames::Bytes built = length > 8 ? frames::kivFrame(length, cmd, {{2, 1}, {7, 3}, {8, 1}})
                                           : frames::kivFrame(length, cmd, {{2, 1}});
    // Copies as many bytes as kivFrame built, so frame must have room for the whole request.
    std::memcpy(frame, built.data(), built.size());
}

KivApp::KivApp(std::uint16_t udpPort) : port(udpPort), window([this](const mutual::Message& message) { take(message); }) {
    if (!window.ok() || !exchange.start(window.handle(), kDeliveryMessage)) {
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
    window.stop();  // whatever is still queued is returned before the window goes
}

bool KivApp::waitDelivered(std::uint64_t count, int timeoutMs) const {
    return waiting::waitFor([&] { return delivered() >= count; }, timeoutMs);
}

void KivApp::take(const mutual::Message& message) {
    if (message.message != kDeliveryMessage) return;
    // The packet goes back before the count rises, so a thread that sees the new count through
    // delivered() knows the packet was already returned.
    exchange.recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
    (message.wParam == 0 ? frames : giveUps).fetch_add(1, std::memory_order_release);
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
    // nextDelivery returns each packet itself, so the body stays empty.
    while (nextDelivery(0, &kind, &cmd)) {
    }
    mutual::destroyMessageWindow(window);
}

int KivHost::roundTrip(std::uint32_t ip, std::uint16_t port, std::uint8_t* frame, int length) {
    exchange.sendReq(ip, port, frame, static_cast<unsigned short>(length), 3, 1);
    WPARAM kind;
    std::uint8_t cmd;
    while (nextDelivery(1000, &kind, &cmd)) {
        // A response carries the request's command with the top bit set, so 0x11 is answered by
        // 0x91. Anything else is dropped and the wait starts again with a fresh 1000 ms.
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
        // Everything the caller asked for is copied out by now; the packet must not be read after
        // this.
        exchange.recoverPacket(packet);
        return true;
    }
    return false;
}

void closeAndWait(CKivMutual& exchange) {
    exchange.close();
    waiting::waitFor([&] { return !exchange.isStart(); }, 5000);
}

}  // namespace bench
