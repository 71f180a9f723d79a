// The host side of the Wine interoperation test: a Windows program linked
// against mutual.dll, as a MinGW-built host application would be. It sends
// Kiv requests over loopback UDP to the device that the Linux side of the
// test runs, waits for every acknowledgement and closes, which leaves its log
// in .\kivLog of the working directory.
//
// Usage: interop_host DEVICE-PORT HOST-PORT. Exit code 0 when every request
// was answered.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mutual/mutual.h"
// After the library's headers, as a host may include them.
#include <winsock2.h>
#include <windows.h>

namespace {

constexpr UINT kDeliveryMessage = WM_USER + 60;
constexpr unsigned char kRetries = 3;
constexpr unsigned char kIntervalSeconds = 2;
constexpr int kWaitMs = 20000;

// The requests: command types whose log lines carry fields, and two without.
// (Command 61 is left out: its dataLen is read differently when sent.)
const unsigned char kCommandTypes[] = {0x07, 15, 6, 0x44, 0x21, 0x07};

std::vector<unsigned char> request(unsigned char commandType, unsigned char serial) {
    std::vector<unsigned char> frame(20, 0);
    frame[0] = static_cast<unsigned char>(frame.size());
    frame[1] = 0x12;
    frame[2] = 0x34;
    frame[6] = commandType;
    for (std::size_t i = 7; i + 1 < frame.size(); ++i) frame[i] = static_cast<unsigned char>(serial + i);
    frame.back() = CKivMutual::calculateChecksum(frame.data());
    return frame;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: interop_host DEVICE-PORT HOST-PORT\n");
        return 2;
    }
    const auto devicePort = static_cast<unsigned short>(std::atoi(argv[1]));
    const auto hostPort = static_cast<unsigned short>(std::atoi(argv[2]));

    HWND window = mutual::createMessageWindow();
    CKivMutual kiv;
    if (window == nullptr || !kiv.start(window, kDeliveryMessage) || !kiv.openUdp(hostPort)) {
        std::fprintf(stderr, "interop_host: the engine did not start on port %u\n", hostPort);
        return 1;
    }
    const std::size_t count = sizeof kCommandTypes;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<unsigned char> frame = request(kCommandTypes[i], static_cast<unsigned char>(i));
        kiv.sendReq(inet_addr("127.0.0.1"), htons(devicePort), frame.data(), static_cast<unsigned short>(frame.size()),
                    kRetries, kIntervalSeconds);
    }

    std::size_t answered = 0;
    int failures = 0;
    mutual::Message message{};
    while (answered + failures < count && mutual::getMessage(window, &message, kWaitMs)) {
        if (message.message != kDeliveryMessage) continue;
        auto* packet = reinterpret_cast<CPacket*>(message.lParam);
        const unsigned char expected = kCommandTypes[answered + failures] | 0x80;
        if (message.wParam == 0 && packet->length == 8 && packet->data[6] == expected) {
            ++answered;
        } else {
            std::fprintf(stderr, "interop_host: delivery %u with command type %02X, wanted an answer %02X\n",
                         static_cast<unsigned>(message.wParam), packet->data[6], expected);
            ++failures;
        }
        kiv.recoverPacket(packet);
    }
    kiv.close();
    mutual::destroyMessageWindow(window);
    std::printf("interop_host: %u of %u requests answered\n", static_cast<unsigned>(answered),
                static_cast<unsigned>(count));
    return answered == count ? 0 : 1;
}
