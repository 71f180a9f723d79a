// The JSON objects of the tool's events: the fields of a frame, of a frame
// on its way and of a request's result, and lines that stay one line and
// valid UTF-8 whatever the text holds.
#include <gtest/gtest.h>

#include "json_events.h"

namespace {

using cli::FrameProtocol;
using cli::json::Object;

// In both frames the first byte equals the number of bytes, 0x0C for 12 and 0x08 for 8. The
// seventh byte is the command type, and the ack's 0x87 is the request's 0x07 with the top bit set.
const cli::Frame kRequest = {0x0C, 0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x03, 0x01, 0x00, 0x00, 0x1A};
const cli::Frame kAck = {0x08, 0x01, 0x02, 0x00, 0x00, 0x00, 0x87, 0x92};

TEST(JsonEvents, AKivFrameHasItsBytesCommandTypeAndTheFieldsOfTheLogLine) {
    const Object frame = cli::json::frameObject(FrameProtocol::kiv(), false, kRequest.data(), 12);
    EXPECT_EQ(frame["protocol"], "kiv");
    EXPECT_FALSE(frame.contains("protocol_type"));
    EXPECT_EQ(frame["hex"], "0C 01 02 00 00 00 07 03 01 00 00 1A");
    EXPECT_EQ(frame["length"], 12);
    // At the top level the length and command type are numbers; under "fields" they stay text,
    // padded as in the description ("012", "07").
    EXPECT_EQ(frame["cmd_type"], 7);
    EXPECT_EQ(frame["description"], "terAddr 001.002., length 012, cmdType 07, pos 3, state 1");
    EXPECT_EQ(frame["fields"], Object::parse(R"({"terAddr":"001.002.","length":"012","cmdType":"07","pos":"3",
                                                  "state":"1"})"));
}

TEST(JsonEvents, ACustomFrameNamesItsProtocolType) {
    const cli::Frame frame = {0x55, 0x08, 0x00, 0x07, 0x85, 0x00, 0x00, 0x55};
    const Object object = cli::json::frameObject(FrameProtocol::custom(7), true, frame.data(), 8);
    EXPECT_EQ(object["protocol"], "custom");
    EXPECT_EQ(object["protocol_type"], 7);
    // The number 0x85 is 133 in the JSON, while the text under "fields" is the same value in
    // hexadecimal digits.
    EXPECT_EQ(object["cmd_type"], 0x85);
    EXPECT_EQ(object["fields"]["cmdType"], "85");
}

TEST(JsonEvents, BytesThatAreNoFrameGetOnlyTheirBytes) {
    // The first byte, 3, does match the byte count, so a fitting length alone must not make these
    // bytes a frame.
    const cli::Frame junk = {0x03, 0x01, 0x02};
    for (bool decoded : {true, false}) {
        const Object object = cli::json::frameObject(FrameProtocol::kiv(), true, junk.data(), 3, decoded);
        EXPECT_EQ(object["hex"], "03 01 02");
        EXPECT_FALSE(object.contains("cmd_type"));
        EXPECT_FALSE(object.contains("fields"));
    }
}

TEST(JsonEvents, ReceivedTellsTimeDirectionPeerAndTransportFirst) {
    const Object object = cli::json::receivedObject("2026-01-02T03:04:05.006+08:00", {"127.0.0.1:6000", "udp"},
                                                    FrameProtocol::kiv(), kAck);
    // Keys are gathered in iteration order, so the comparison below pins the order in which a
    // reader of the line meets them.
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> first = {"time", "event", "direction", "peer", "transport", "protocol", "hex"};
    // This has to be an ASSERT: with fewer than seven keys, begin() + 7 below would run past the
    // end.
    ASSERT_GE(keys.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7), first);
    EXPECT_EQ(object["event"], "received");
    EXPECT_EQ(object["direction"], "in");
}

TEST(JsonEvents, AResultHasItsOutcomeSendsAndTime) {
    // 2003.6 ms must come out as 2004, so the time is rounded to a whole number; cutting it off
    // would give 2003.
    cli::json::Result answered{"answered", kRequest, kAck, 3, 2003.6};
    EXPECT_EQ(cli::json::resultObject(answered),
              Object::parse(R"({"outcome":"answered","request":"0C 01 02 00 00 00 07 03 01 00 00 1A",
                                "answer":"08 01 02 00 00 00 87 92","sends":3,"ms":2004})"));
    cli::json::Result givenUp{"given_up", kRequest, std::nullopt, 2, 2000};
    EXPECT_FALSE(cli::json::resultObject(givenUp).contains("answer"));
}

TEST(JsonEvents, ABridgeResultLeadsWithItsIdAndARejectionSaysWhy) {
    cli::json::Result rejected;
    rejected.outcome = "rejected";
    rejected.id = Object("door-1");
    rejected.reason = "the payload is not JSON";
    const Object object = cli::json::resultObject(rejected);
    EXPECT_EQ(object.begin().key(), "id");
    EXPECT_EQ(object["reason"], "the payload is not JSON");
    EXPECT_FALSE(object.contains("request"));  // it had none
}

TEST(JsonEvents, TheCountersGoUnderTheirOwnNames) {
    MutualCounters counters{};
    counters.udpFramesReceived = 12;
    counters.logLinesOverLimit = 3;
    const Object object = cli::json::countersObject(counters);
    EXPECT_EQ(object["udpFramesReceived"], 12);
    EXPECT_EQ(object["logLinesOverLimit"], 3);
    // Dividing the struct's size by that of one counter gives the number of counters, provided
    // each is a uint64_t. A counter added to the struct but not to countersObject fails here.
    EXPECT_EQ(object.size(), sizeof(MutualCounters) / sizeof(uint64_t));
}

TEST(JsonEvents, ALineIsOneLineOfValidJsonWhateverTheTextHolds) {
    Object object;
    // The byte 0xFF can't occur in valid UTF-8, so it can't pass into the line unchanged.
    object["detail"] = std::string("line\nbreak, quote \" and a stray byte \xFF");
    const std::string text = cli::json::line(object);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const Object back = Object::parse(text);
    // Only the ten characters up to "break" are compared, which leaves open what stands in for the
    // stray byte.
    EXPECT_EQ(back["detail"].get<std::string>().substr(0, 10), "line\nbreak");
}

TEST(JsonEvents, DescriptionFieldsSplitAtCommasAndTheFirstBlank) {
    EXPECT_EQ(cli::json::descriptionFields("protocolType 07, length 010, cmdType 05"),
              Object::parse(R"({"protocolType":"07","length":"010","cmdType":"05"})"));
    // An empty description gives an empty object, not null.
    EXPECT_EQ(cli::json::descriptionFields(""), Object::object());
}

}  // namespace
