// The JSON objects of the tool's machine-readable output, one per event, as
// `--json` prints them one per line (JSON Lines). The MQTT bridge publishes
// the same "received" and "result" objects, so their fields are defined here
// once. Every object is a JSON object whose keys keep the order below.
//
// A frame (frameObject) has:
//   "protocol"       "kiv" or "custom"
//   "protocol_type"  custom frames only: the engine's protocol type
//   "hex"            the bytes, two upper-case hex digits each, blank between
//   "length"         the number of bytes
//   "cmd_type"       the command type, a number (valid frames only)
//   "description"    the fields of the daily log line, as one text
//   "fields"         the same, as an object of texts: {"terAddr": "001.002.",
//                    "length": "012", "cmdType": "07", "pos": "3", ...}
// A frame on its way (frameEvent) adds "direction" ("in" or "out"), "peer"
// (IPv4:PORT, COMn or the device path) and "transport" ("udp" or "serial").
//
// A request's result (resultObject):
//   "id"       the bridge only: the id its tx payload gave, as given
//   "outcome"  "answered", "given_up", "no_answer" (neither within the wait),
//              "sent" (a frame that expects no answer, sent once) or, in the
//              bridge, "rejected" (a payload that was not sent)
//   "reason"   rejected only: what is wrong with the payload
//   "request"  the request's hex (absent when a rejected payload had none)
//   "answer"   the answering frame's hex (answered only)
//   "sends"    how many times the request went out
//   "ms"       milliseconds from the first send to the outcome
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame_protocol.h"
#include "mutual/counters.h"
#include "hex_frame.h"
#include "nlohmann/json.hpp"

namespace cli::json {

using Object = nlohmann::ordered_json;

// Where a frame came from or went: the peer as the tool names it.
struct Place {
    std::string peer;       // "127.0.0.1:6000", "COM3" or "/dev/ttyUSB0"
    std::string transport;  // "udp" or "serial"
};

// The frame's own fields; decoded is false for bytes that are no valid
// frame (dropped input), which get only "hex" and "length" besides the
// protocol.
Object frameObject(const FrameProtocol& protocol, bool incoming, const std::uint8_t* data, int length,
                   bool decoded = true);
// {"event": event, "time": time, "direction", "peer", "transport", frame...}
Object frameEvent(const std::string& event, const std::string& time, bool incoming, const Place& place,
                  const FrameProtocol& protocol, const Frame& frame, bool decoded = true);
// The "received" event of a frame the engine delivered.
Object receivedObject(const std::string& time, const Place& place, const FrameProtocol& protocol, const Frame& frame);

struct Result {
    std::string outcome;  // "answered", "given_up", "no_answer", "sent" or "rejected"
    Frame request;
    std::optional<Frame> answer;
    int sends = 0;
    double milliseconds = 0;
    std::optional<Object> id{};  // the bridge's request id
    std::string reason{};        // why a payload was rejected
};

Object resultObject(const Result& result);

// The engine's counters (mutual/counters.h), each under its own name:
// {"udpFramesReceived": 12, "udpFramesSent": 30, ...}.
Object countersObject(const MutualCounters& counters);

// "terAddr 001.002., length 012, cmdType 07" as {"terAddr": "001.002.",
// "length": "012", "cmdType": "07"}: each part up to its first blank is the
// name, the rest the value.
Object descriptionFields(const std::string& description);

// One line of JSON Lines: the object without line breaks, UTF-8, any byte
// that is not valid UTF-8 replaced.
std::string line(const Object& object);

}  // namespace cli::json
