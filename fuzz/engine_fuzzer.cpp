// A Kiv or custom engine (not started: nothing leaves it, the log is closed)
// driven through its receive paths, its request queues and its retry ticks.
// Every valid datagram is delivered once, unchanged; the serial line
// delivers exactly the frames a reassembler of the same rules cuts out; a
// request given up comes back with wParam 1.
//
// Input: a selector byte (bit 0 custom), the protocol type, then records of
// a kind byte (bits 0-1: datagram, serial chunk, request, ticks; bits 2-3:
// the peer) followed by a chunk.
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "kit/frames.h"
#include "mutual/message_window.h"
#include "mutual/packet.h"
#include "kit/custom_engine.h"
#include "protocol/custom_frame.h"
#include "protocol/frame_protocol.h"
#include "kit/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace {

constexpr UINT kDeliveryMessage = 5151;

using Bytes = std::vector<std::uint8_t>;

// Peers as a socket address holds them; address 0 is the COM port.
std::uint32_t peerIp(int peer) {
    const std::uint32_t addresses[4] = {frames::networkIp(0, 0, 0, 0), frames::networkIp(127, 0, 0, 1),
                                        frames::networkIp(10, 0, 0, 5), frames::networkIp(10, 0, 0, 255)};
    return addresses[peer];
}

std::uint16_t peerPort(int peer) { return peer == 0 ? 0 : static_cast<std::uint16_t>(0x0384 + peer); }

template <class Engine>
class EngineProbe final : public Engine {
public:
    template <class... Args>
    EngineProbe(HWND window, Args... args) : Engine(args...) {
        this->userWnd = window;
        this->userMsg = kDeliveryMessage;
    }
    using Engine::onReceive;
    using mutual::MutualEngine::onUdpData;
    using mutual::MutualEngine::runPass;
    using mutual::MutualEngine::queueOnChannel;
    using mutual::MutualEngine::giveUp;
    using mutual::MutualEngine::peers;
};

HWND deliveryWindow() {
    static HWND window = mutual::createMessageWindow();
    return window;
}

// Takes every message waiting: the deliveries must be the expected frames, in
// order; given-up requests are only counted. Every packet goes back.
void drain(mutual::MutualEngine& engine, const std::vector<Bytes>& expected) {
    std::size_t delivered = 0;
    mutual::Message message;
    while (mutual::getMessage(deliveryWindow(), &message, 0)) {
        FUZZ_CHECK(message.message == kDeliveryMessage);
        CPacket* packet = reinterpret_cast<CPacket*>(message.lParam);
        if (message.wParam == 0) {
            FUZZ_CHECK(delivered < expected.size());
            const Bytes& frame = expected[delivered++];
            FUZZ_CHECK(packet->length == frame.size() && std::memcmp(packet->data, frame.data(), frame.size()) == 0);
        } else {
            FUZZ_CHECK(message.wParam == 1);
        }
        engine.recoverPacket(packet);
    }
    FUZZ_CHECK(delivered == expected.size());
}

template <class Engine>
void queueRequest(Engine& engine, int peer, std::uint8_t control, const Bytes& bytes) {
    CPacket* packet = engine.pool.take(static_cast<unsigned short>(bytes.size()));
    if (packet == nullptr) {
        return;  // 1024 bytes or more: the pool has no packet, and sendReq queues nothing either
    }
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->length = static_cast<std::uint16_t>(bytes.size());
    packet->ip = peerIp(peer);
    packet->port = peerPort(peer);
    packet->retries = control & 3;
    packet->interval = (control >> 2) & 1;
    if (!engine.queueOnChannel(engine.peers().findOrCreateChannel(packet->ip, packet->port), packet)) {
        engine.giveUp(packet);
    }
}

template <class Engine>
void run(FuzzInput& input, Engine& engine, const mutual::FrameRules& rules) {
    mutual::SerialReassembler reference(rules);
    Bytes chunk;
    while (!input.empty()) {
        const std::uint8_t kind = input.byte();
        const int peer = (kind >> 2) & 3;
        if (!input.chunk(chunk)) {
            break;
        }
        std::vector<Bytes> expected;
        switch (kind & 3) {
            case 0:
                if (peer != 0 && rules.isValidFrame(chunk.data(), static_cast<int>(chunk.size()))) {
                    expected.push_back(chunk);
                }
                engine.onUdpData(chunk.data(), static_cast<int>(chunk.size()), peerIp(peer), peerPort(peer));
                break;
            case 1: {
                frames::RecordingSink sink;
                reference.feed(chunk.data(), static_cast<int>(chunk.size()), sink);
                expected = sink.frames;
                engine.onReceive(chunk.data(), static_cast<int>(chunk.size()));
                break;
            }
            case 2:
                queueRequest(engine, peer, kind >> 4, chunk);
                break;
            default:
                for (std::size_t i = 0; i < chunk.size(); ++i) {
                    engine.runPass();
                }
                break;
        }
        drain(engine, expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput input(bytes, size);
    const bool custom = (input.byte() & 1) != 0;
    const std::uint8_t protocolType = input.byte();
    if (custom) {
        auto engine = std::make_unique<EngineProbe<mutual::CustomEngine>>(deliveryWindow(), protocolType);
        run(input, *engine, mutual::FrameRules::custom(protocolType));
    } else {
        auto engine = std::make_unique<EngineProbe<mutual::KivEngine>>(deliveryWindow());
        run(input, *engine, mutual::FrameRules::kiv());
    }
    return 0;
}
