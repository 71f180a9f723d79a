// Serial reassembly of Kiv or custom frames fed with any sequence of chunks:
// every frame that comes out is either the chunk itself (a whole frame) or
// a held frame of its own length that passes the protocol's test, and the
// buffer never holds more than it can.
//
// Input: a selector byte (bit 0 custom), the protocol type, then chunks.
#include "fuzz_input.h"
#include "protocol/frame_protocol.h"
#include "protocol/serial_reassembler.h"

namespace {

class CheckingSink : public mutual::FrameSink {
public:
    explicit CheckingSink(const mutual::FrameRules& rules) : rules(rules) {}

    void onFrame(const std::uint8_t* frame, int length) override {
        FUZZ_CHECK(length > 0);
        if (frame == chunk) {
            FUZZ_CHECK(length == chunkLength && rules.isValidFrame(frame, length));
            return;
        }
        FUZZ_CHECK(length >= mutual::SerialReassembler::kMinFrame);
        FUZZ_CHECK(frame[rules.lengthOffset()] == length);
        FUZZ_CHECK(rules.isCompleteFrameValid(frame, length));
    }

    const std::uint8_t* chunk = nullptr;
    int chunkLength = 0;

private:
    const mutual::FrameRules rules;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput input(bytes, size);
    const bool custom = (input.byte() & 1) != 0;
    const std::uint8_t protocolType = input.byte();
    const mutual::FrameRules rules = custom ? mutual::FrameRules::custom(protocolType) : mutual::FrameRules::kiv();
    mutual::SerialReassembler reassembler(rules);
    CheckingSink sink(rules);
    std::vector<std::uint8_t> chunk;
    while (input.chunk(chunk)) {
        sink.chunk = chunk.data();
        sink.chunkLength = static_cast<int>(chunk.size());
        reassembler.feed(chunk.data(), static_cast<int>(chunk.size()), sink);
        FUZZ_CHECK(reassembler.held() >= 0 && reassembler.held() < mutual::SerialReassembler::kBufferSize);
    }
    return 0;
}
