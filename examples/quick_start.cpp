// Quick start: a host that sends one Kiv request to a device over UDP and
// prints what comes back, then ends. The library writes its daily log into
// kivLog/ under the working directory, which it never creates itself.
//
//   quick_start [DEVICE-PORT [LOCAL-PORT]]    (defaults 6000 and 5000)
//
// Try it against the simulated device: mutual sim --udp 6000
#include <mutual/mutual.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// An IPv4 address and a port in network byte order, as the library takes
// them, without the system's socket headers.
unsigned long ipv4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char octets[4] = {a, b, c, d};
    std::uint32_t ip;
    std::memcpy(&ip, octets, sizeof ip);
    return ip;
}

unsigned short networkPort(unsigned port) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
    std::uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void print(const char* what, const CPacket* packet) {
    std::printf("%s %u bytes:", what, static_cast<unsigned>(packet->length));
    for (int i = 0; i < packet->length; ++i) {
        std::printf(" %02X", packet->data[i]);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned devicePort = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 6000;
    const unsigned localPort = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 5000;
    std::filesystem::create_directories("kivLog");

    HWND window = mutual::createMessageWindow();
    CKivMutual kiv;
    kiv.start(window, WM_USER + 1);
    if (!kiv.openUdp(static_cast<unsigned short>(localPort))) {
        std::printf("cannot open UDP port %u\n", localPort);
        return 2;
    }
    unsigned char frame[8] = {8, 0, 1, 0, 0, 0, 0x07, 0};
    frame[7] = CKivMutual::calculateChecksum(frame);
    kiv.sendReq(ipv4(127, 0, 0, 1), networkPort(devicePort), frame, 8, 3, 1);
    std::printf("sent a request to 127.0.0.1:%u; waiting for the answer\n", devicePort);

    // The first delivery: the answer (wParam 0) or the give-up (wParam 1).
    int status = 1;
    mutual::Message m;
    if (mutual::getMessage(window, &m, 10000)) {
        CPacket* packet = reinterpret_cast<CPacket*>(m.lParam);
        const bool givenUp = m.wParam == 1;
        print(givenUp ? "given up:" : "received:", packet);
        kiv.recoverPacket(packet);
        status = givenUp ? 1 : 0;
    } else {
        std::printf("nothing within 10 s\n");
    }
    kiv.close();
    mutual::destroyMessageWindow(window);
    return status;
}
