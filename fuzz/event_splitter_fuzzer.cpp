// The serial event port's frame splitter fed with any sequence of chunks:
// the frames posted to the window must be exactly those of the byte stream
// read as length-prefixed frames, where a zero length byte names no frame
// and a frame may be cut across chunks.
//
// Input: chunks.
#include <cstring>

#include "fuzz_input.h"
#include "mutual/message_window.h"
#include "mutual/packet.h"
#include "transport/event_serial_port.h"

namespace {

constexpr unsigned int kUnusedCom = 255;
constexpr unsigned long kFrameMessage = 4242;

// Opens nothing: a port whose device does not exist, so that only the
// window and the message are set.
class SplitterProbe final : public mutual::EventSerialPort {
public:
    explicit SplitterProbe(HWND window) {
        mutual::setSerialDevicePath(kUnusedCom, "/nonexistent/mutual-fuzz");
        openPort(static_cast<unsigned char>(kUnusedCom), 9600, window, kFrameMessage);
    }
    using EventSerialPort::onReceive;
};

// The byte stream read one byte at a time.
class StreamModel {
public:
    void take(const std::vector<std::uint8_t>& chunk, std::vector<std::vector<std::uint8_t>>& frames) {
        for (std::uint8_t byte : chunk) {
            if (current.empty() && byte == 0) {
                continue;
            }
            current.push_back(byte);
            if (current.size() == current[0]) {
                frames.push_back(current);
                current.clear();
            }
        }
    }

private:
    std::vector<std::uint8_t> current;
};

HWND frameWindow() {
    static HWND window = mutual::createMessageWindow();
    return window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput input(bytes, size);
    SplitterProbe port(frameWindow());
    StreamModel model;
    std::vector<std::uint8_t> chunk;
    while (input.chunk(chunk)) {
        std::vector<std::vector<std::uint8_t>> expected;
        model.take(chunk, expected);
        port.onReceive(chunk.data(), static_cast<int>(chunk.size()));
        for (const std::vector<std::uint8_t>& frame : expected) {
            mutual::Message message;
            FUZZ_CHECK(mutual::getMessage(frameWindow(), &message, 0));
            FUZZ_CHECK(message.message == kFrameMessage && message.wParam == 0);
            CPacket* packet = reinterpret_cast<CPacket*>(message.lParam);
            FUZZ_CHECK(packet->length == frame.size());
            FUZZ_CHECK(std::memcmp(packet->data, frame.data(), frame.size()) == 0);
            port.recoverPacket(packet);
        }
        mutual::Message extra;
        FUZZ_CHECK(!mutual::getMessage(frameWindow(), &extra, 0));
    }
    return 0;
}
