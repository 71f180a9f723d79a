// One table of rules per frame protocol, plain functions and constants: the
// engine, its serial reassembler and the tool read every rule from here, so
// that no rule is written twice. A protocol type travels with each call:
// custom frames carry the engine's own, Kiv frames ignore it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mutual {

struct FrameProtocol {
    const char* name;          // "kiv" or "custom"
    int lengthOffset;          // the byte that holds the frame's length
    int cmdTypeOffset;         // the byte that holds the command type
    // The shortest frame, beyond both offsets: neither the engine nor the
    // reassembler takes a shorter one.
    int minFrame;
    std::size_t logLineCapacity;  // at most kMaxLogLine
    // A datagram that is one whole frame (Kiv: by its length alone; the
    // checksum of a datagram is not tested).
    bool (*isValidFrame)(const std::uint8_t* data, int length, std::uint8_t protocolType);
    // The full check of a serial frame, complete at the length its length
    // byte gives: Kiv, its checksum holds; custom, marks, length and type.
    bool (*isCompleteFrameValid)(const std::uint8_t* frame, int length, std::uint8_t protocolType);
    // The first bytes of a serial frame still incomplete could begin one
    // that passes the full check.
    bool (*couldBeginFrame)(const std::uint8_t* bytes, int available, std::uint8_t protocolType);
    std::uint8_t (*checksum)(const std::uint8_t* frame);
    // A received command type handed to response matching.
    bool (*isResponseType)(std::uint8_t cmdType);
    // The response's command type answers the request's (both protocols:
    // bit 7 set on the request's type).
    bool (*answers)(std::uint8_t requestCmdType, std::uint8_t cmdType);
    // A received command type answered by an acknowledgement (none: null).
    bool (*acknowledges)(std::uint8_t cmdType);
    int ackLength;
    void (*buildAck)(const std::uint8_t* request, std::uint8_t* ack);
    // The frame's log line without time stamp, into logLineCapacity bytes.
    void (*formatLogLine)(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                          int length, std::uint8_t protocolType);
};

extern const FrameProtocol kKivFrames;
extern const FrameProtocol kCustomFrames;

// A protocol's table bound to one protocol type: what an engine, a
// reassembler or the tool holds.
class FrameRules {
public:
    FrameRules(const FrameProtocol& protocol, std::uint8_t protocolType) : table(&protocol), type(protocolType) {}
    static FrameRules kiv() { return FrameRules(kKivFrames, 0); }
    static FrameRules custom(std::uint8_t protocolType) { return FrameRules(kCustomFrames, protocolType); }

    const FrameProtocol& protocol() const { return *table; }
    std::uint8_t protocolType() const { return type; }
    bool isKiv() const { return table == &kKivFrames; }

    bool isValidFrame(const std::uint8_t* data, int length) const { return table->isValidFrame(data, length, type); }
    bool isCompleteFrameValid(const std::uint8_t* frame, int length) const {
        return table->isCompleteFrameValid(frame, length, type);
    }
    bool couldBeginFrame(const std::uint8_t* bytes, int available) const {
        return table->couldBeginFrame(bytes, available, type);
    }
    // A serial chunk that is one whole frame by itself and passes the full
    // check (a Kiv chunk may carry two bytes more, as a datagram may).
    bool isCheckedFrame(const std::uint8_t* data, int length) const {
        return length >= minFrame() && isValidFrame(data, length) && isCompleteFrameValid(data, data[lengthOffset()]);
    }
    int lengthOffset() const { return table->lengthOffset; }
    int cmdTypeOffset() const { return table->cmdTypeOffset; }
    int minFrame() const { return table->minFrame; }
    std::uint8_t cmdType(const std::uint8_t* frame) const { return frame[table->cmdTypeOffset]; }
    bool isResponseType(std::uint8_t cmdType) const { return table->isResponseType(cmdType); }
    bool acknowledges(std::uint8_t cmdType) const {
        return table->acknowledges != nullptr && table->acknowledges(cmdType);
    }
    // The response of cmdType answers a request of requestCmdType.
    bool answers(std::uint8_t requestCmdType, std::uint8_t cmdType) const {
        return isResponseType(cmdType) && table->answers(requestCmdType, cmdType);
    }
    std::uint8_t checksum(const std::uint8_t* frame) const { return table->checksum(frame); }
    int ackLength() const { return table->ackLength; }
    void buildAck(const std::uint8_t* request, std::uint8_t* ack) const { table->buildAck(request, ack); }
    std::size_t logLineCapacity() const { return table->logLineCapacity; }
    void formatLogLine(char* line, bool incoming, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                       int length) const {
        table->formatLogLine(line, incoming, ip, port, data, length, type);
    }

private:
    const FrameProtocol* table;
    std::uint8_t type;
};

// The longest log line of any protocol, for a buffer on the stack.
constexpr std::size_t kMaxLogLine = 256;

}  // namespace mutual
