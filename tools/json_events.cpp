/*
 * Turns frames, request results and engine counters into ordered JSON objects, and an object into
 * one line of text. A frame event starts with its time, direction and peer, then takes in what
 * frameObject reads from the bytes, whose description text is split again into single fields. No
 * state is kept between calls. Keys come out in the order they are first assigned, so moving a
 * statement changes the output.
 */
#include "json_events.h"

#include <cmath>

namespace cli::json {

Object descriptionFields(const std::string& description) {
    // Starts as an empty object because a default-constructed one is null: an empty description
    // gives {} and not null.
    Object fields = Object::object();
    std::size_t start = 0;
    while (start < description.size()) {
        // In "terAddr 001.002., length 012" the first separator is at 16, so the part is
        // characters 0 to 15, its blank at 7 splits name from value, and the next part starts at
        // 18.
        std::size_t end = description.find(", ", start);
        if (end == std::string::npos) {
            end = description.size();
        }
        const std::string part = description.substr(start, end - start);
        const std::size_t blank = part.find(' ');
        if (!part.empty()) {
            // A part without a blank becomes a name with an empty value. A repeated name keeps its
            // first place but takes the later value.
            fields[part.substr(0, blank)] = blank == std::string::npos ? "" : part.substr(blank + 1);
        }
        // After the last part this lies past the end of the text, which ends the loop before
        // substr could throw.
        start = end + 2;
    }
    return fields;
}

Object frameObject(const FrameProtocol& protocol, bool incoming, const std::uint8_t* data, int length,
                   bool decoded) {
    Object frame;
    frame["protocol"] = protocol.isKiv() ? "kiv" : "custom";
    if (!protocol.isKiv()) {
        frame["protocol_type"] = protocol.protocolType();
    }
    frame["hex"] = hexText(data, length);
    frame["length"] = length;
    // The check has to come before cmdType, which is given no length and so cannot tell how many
    // bytes it may read.
    if (decoded && protocol.isValid(data, length)) {
        frame["cmd_type"] = protocol.cmdType(data);
        const std::string description = protocol.fields(incoming, data, length);
        frame["description"] = description;
        frame["fields"] = descriptionFields(description);
    }
    return frame;
}

Object frameEvent(const std::string& event, const std::string& time, bool incoming, const Place& place,
                  const FrameProtocol& protocol, const Frame& frame, bool decoded) {
    Object object;
    object["time"] = time;
    object["event"] = event;
    object["direction"] = incoming ? "in" : "out";
    object["peer"] = place.peer;
    object["transport"] = place.transport;
    object.update(frameObject(protocol, incoming, frame.data(), static_cast<int>(frame.size()), decoded));
    return object;
}

Object receivedObject(const std::string& time, const Place& place, const FrameProtocol& protocol, const Frame& frame) {
    return frameEvent("received", time, true, place, protocol, frame);
}

Object resultObject(const Result& result) {
    Object object;
    if (result.id) {
        object["id"] = *result.id;
    }
    object["outcome"] = result.outcome;
    if (!result.reason.empty()) {
        object["reason"] = result.reason;
    }
    // Only a rejected result with no bytes leaves the key out; with any other outcome it is
    // written even for an empty frame.
    if (!result.request.empty() || result.outcome != "rejected") {
        object["request"] = hexText(result.request.data(), static_cast<int>(result.request.size()));
    }
    if (result.answer) {
        object["answer"] = hexText(result.answer->data(), static_cast<int>(result.answer->size()));
    }
    object["sends"] = result.sends;
    // Rounds to whole milliseconds, halves away from zero: 12.5 becomes 13.
    object["ms"] = static_cast<long long>(std::llround(result.milliseconds));
    return object;
}

Object countersObject(const MutualCounters& counters) {
    Object object;
// The key is the member's own spelling, so renaming a counter renames it for readers of the
// output, and a new counter shows up only once it is listed here.
#define MUTUAL_COUNTER(name) object[#name] = counters.name
    MUTUAL_COUNTER(udpFramesReceived);
    MUTUAL_COUNTER(udpFramesSent);
    MUTUAL_COUNTER(udpSendFailures);
    MUTUAL_COUNTER(serialFramesReceived);
    MUTUAL_COUNTER(serialFramesSent);
    MUTUAL_COUNTER(droppedInvalidLength);
    MUTUAL_COUNTER(droppedOwnDatagram);
    MUTUAL_COUNTER(droppedTooLong);
    MUTUAL_COUNTER(droppedSerialBytes);
    MUTUAL_COUNTER(acksSent);
    MUTUAL_COUNTER(acksWithheld);
    MUTUAL_COUNTER(requestsQueued);
    MUTUAL_COUNTER(requestsResent);
    MUTUAL_COUNTER(requestsAnswered);
    MUTUAL_COUNTER(requestsGivenUp);
    MUTUAL_COUNTER(postsRefused);
    MUTUAL_COUNTER(outcomesWaiting);
    MUTUAL_COUNTER(deepestQueue);
    MUTUAL_COUNTER(packetsMade);
    MUTUAL_COUNTER(packetsOut);
    MUTUAL_COUNTER(sendsRefused);
    MUTUAL_COUNTER(packetsRefused);
    MUTUAL_COUNTER(framesPastPeerLimit);
    MUTUAL_COUNTER(requestsPastPeerLimit);
    MUTUAL_COUNTER(serialWritesFailed);
    MUTUAL_COUNTER(allocationFailures);
    MUTUAL_COUNTER(logLinesLost);
    MUTUAL_COUNTER(logLinesOverLimit);
    MUTUAL_COUNTER(sendsRefusedNotStarted);
    MUTUAL_COUNTER(sendsRefusedTooLong);
    MUTUAL_COUNTER(sendsRefusedNoMemory);
    MUTUAL_COUNTER(sendsRefusedPeersBusy);
    MUTUAL_COUNTER(sendsRefusedQueueFull);
    MUTUAL_COUNTER(requestsClosed);
    MUTUAL_COUNTER(acksOnCommit);
    MUTUAL_COUNTER(deliveriesAwaitingCommit);
    MUTUAL_COUNTER(repeatsAwaitingCommit);
#undef MUTUAL_COUNTER
    return object;
}

std::string line(const Object& object) {
    // Indent -1 keeps the object on one line, and line breaks inside strings are escaped. The
    // replace handler matters because the default one throws on invalid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace cli::json
