// Every event on its own line, as text and as JSON Lines parsed here: sends,
// resends with their number, the answer, the give-up, drops with their
// reason, responses that are not the answer, failed sends; -v and -q;
// --version; the guards against endless exchanges and broadcasts; frames from
// standard input with comments; sim's --delay and send's --gap.
#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "nlohmann/json.hpp"
#include "daily_log_file.h"
#include "tool_process.h"

namespace {

using clitest::Background;
using clitest::runTool;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

// The last byte is left 00 for the tool to fill in. It is the sum of the bytes before it: 0C + 01
// + 02 + 07 + 03 + 01 = 1A, which is what the sent event shows. The first byte is the frame's
// length, 0C for 12 bytes.
const std::string kFrame = "0C 01 02 00 00 00 07 03 01 00 00 00";
// The acknowledgement of kFrame: its command type is 07 with the top bit set, 87, and its last
// byte is again the sum, 08 + 01 + 02 + 87 = 92.
const std::string kAck = "08 01 02 00 00 00 87 92";

// Takes first by value and extends that copy, so an argument list such as the tests' to stays
// unchanged and can be used for several runs.
Args concat(Args first, const Args& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Each line of out as JSON; a line that is not JSON fails the test.
std::vector<Json> jsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // The false turns exceptions off: a bad line gives a discarded value, which the next line
        // reports together with the text. EXPECT is used because ASSERT cannot stand in a function
        // that returns a value.
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << line;
        lines.push_back(parsed);
        // After a final newline end + 1 equals the size and the loop stops, so the usual ending
        // makes no empty line. An empty line in the middle is not JSON and fails.
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// Keeps the order of the lines, so index 0 is the earliest event of that kind. An object without
// an event key counts as having an empty name and is passed over.
std::vector<Json> eventsOf(const std::vector<Json>& lines, const std::string& event) {
    std::vector<Json> found;
    for (const Json& line : lines) {
        if (line.value("event", "") == event) {
            found.push_back(line);
        }
    }
    return found;
}

class EventsTest : public testing::Test {
protected:
    // Starts the device for a test and returns the arguments that point send at it. The port is
    // known only once the sim has printed it, so simPort has to come before the address is built.
    Args startSim(const Args& options) {
        sim = std::make_unique<Background>("", concat({"sim", "--udp", "0"}, options));
        const int port = clitest::simPort(*sim);
        return {"--to", "127.0.0.1:" + std::to_string(port)};
    }

    mutual::test::TempDir folder;
    // Declared after folder and therefore destroyed before it, so the sim's handle goes while the
    // folder it works in still exists. It is a member so that tests can read the device's output
    // after startSim has returned.
    std::unique_ptr<Background> sim;
};

TEST_F(EventsTest, JsonShowsOneSendTwoResendsAndTheAnswerOfARequestDroppedTwice) {
    // Sends 1 and 2 are dropped and send 3 is answered, which leaves one of the three allowed
    // resends unused.
    const Args to = startSim({"--drop-first", "2"});
    const clitest::Run run = runTool(concat(concat({"send", "--json"}, to), {"--retries", "3", kFrame}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const std::vector<Json> lines = jsonLines(run.out);
    ASSERT_EQ(eventsOf(lines, "sent").size(), 1u) << run.out;
    const std::vector<Json> resent = eventsOf(lines, "resent");
    ASSERT_EQ(resent.size(), 2u) << run.out;
    // attempt counts sends, not resends, so the first resend already carries 2.
    EXPECT_EQ(resent[0]["attempt"], 2);
    EXPECT_EQ(resent[1]["attempt"], 3);
    const std::vector<Json> answered = eventsOf(lines, "answered");
    ASSERT_EQ(answered.size(), 1u) << run.out;
    EXPECT_EQ(answered[0]["outcome"], "answered");
    EXPECT_EQ(answered[0]["sends"], 3);
    EXPECT_EQ(answered[0]["answer"], kAck);
    // The time runs from the first send and so spans the waits before both resends. Counted from
    // the last send, a local answer would take far less than this.
    EXPECT_GE(answered[0]["ms"].get<int>(), 1500);

    const Json sent = eventsOf(lines, "sent").at(0);
    EXPECT_EQ(sent["direction"], "out");
    EXPECT_EQ(sent["transport"], "udp");
    EXPECT_EQ(sent["protocol"], "kiv");
    EXPECT_EQ(sent["hex"], "0C 01 02 00 00 00 07 03 01 00 00 1A");
    EXPECT_EQ(sent["cmd_type"], 7);
    // Values under fields are strings, whereas cmd_type and attempt are numbers; comparing with
    // the number 3 would fail here.
    EXPECT_EQ(sent["fields"]["pos"], "3");
    EXPECT_EQ(sent["attempt"], 1);
    // ISO 8601 with the date: 2026-12-22T15:49:47.342+08:00.
    const std::string time = sent["time"];
    // 10 characters of date, the T, 12 of time with milliseconds and 6 of zone offset make 29. A
    // time ending in Z instead of an offset would have only 24.
    EXPECT_EQ(time.size(), 29u) << time;
    EXPECT_EQ(time[10], 'T') << time;
    EXPECT_EQ(eventsOf(lines, "received").at(0)["hex"], kAck);

    // The device's own JSON: two drops by its policy, then the request kept
    // and its acknowledgement sent.
    EXPECT_EQ(sim->stop(SIGINT), 130);
    EXPECT_NE(sim->output().find("dropped: copy 2 of the first 2"), std::string::npos) << sim->output();
}

// Sent once (--retries 0), the library keeps no request: its answer is shown
// as the answer, once, and not also as a response that answered nothing.
TEST_F(EventsTest, ARequestSentOnceHasOneOutcome) {
    const Args to = startSim({});
    const clitest::Run run = runTool(concat(concat({"send", "--json"}, to), {"--retries", "0", kFrame}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<Json> lines = jsonLines(run.out);
    // One answer must end up in exactly one of these three kinds of event, so the other two are
    // checked to be absent.
    EXPECT_EQ(eventsOf(lines, "answered").size(), 1u) << run.out;
    EXPECT_TRUE(eventsOf(lines, "not_answer").empty()) << run.out;
    EXPECT_TRUE(eventsOf(lines, "no_answer").empty()) << run.out;
}

TEST_F(EventsTest, SimSpeaksJsonToo) {
    sim = std::make_unique<Background>("", Args{"sim", "--udp", "0", "--json", "--count", "1"});
    const int port = clitest::simPort(*sim);
    ASSERT_GT(port, 0);
    ASSERT_EQ(runTool({"send", "--to", "127.0.0.1:" + std::to_string(port), kFrame}).status, 0);
    // With --count 1 the sim ends by itself after one frame, so the test waits for status 0
    // instead of sending a signal. The acknowledgement must still go out before that end, as the
    // sent event checked below shows.
    EXPECT_EQ(sim->wait(20000), 0);
    const std::string all = sim->output();
    // stdout first, then stderr with the banner.
    const std::vector<Json> lines = jsonLines(all.substr(0, all.find("sim: ")));
    ASSERT_EQ(eventsOf(lines, "received").size(), 1u) << all;
    const std::vector<Json> sent = eventsOf(lines, "sent");
    ASSERT_EQ(sent.size(), 1u) << all;
    EXPECT_EQ(sent[0]["hex"], kAck);
}

TEST_F(EventsTest, TextShowsTheDateEachResendAndTheGiveUpAsItsOwnLine) {
    const Args to = startSim({"--drop", "100"});
    // Two resends make three sends in all. The plain send is numbered out of 3, while a resend
    // shows both its place among the 2 resends and its overall send number.
    const clitest::Run run = runTool(concat(concat({"send"}, to), {"--retries", "2", "--interval", "0", kFrame}));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("(send 1 of 3)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(resend 1 of 2, send 2)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(resend 2 of 2, send 3)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" given up after 3 sends"), std::string::npos) << run.out;
    EXPECT_EQ(clitest::countOf(run.out, "\n"), 4) << run.out;  // sent, two resends, given up
    // "2026-12-22 15:49:47.342 ..."
    ASSERT_GT(run.out.size(), 24u);
    EXPECT_EQ(run.out[4], '-');
    EXPECT_EQ(run.out[10], ' ');
    EXPECT_EQ(run.out[13], ':');
}

TEST_F(EventsTest, QuietShowsOnlyTheOutcome) {
    // Dropping one copy forces a resend, so the test shows that -q hides resends as well as the
    // first send and the received frame.
    const Args to = startSim({"--drop-first", "1"});
    const clitest::Run run = runTool(concat(concat({"send", "-q"}, to), {"--interval", "0", kFrame}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(clitest::countOf(run.out, "\n"), 1) << run.out;
    EXPECT_NE(run.out.find("answered in"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST_F(EventsTest, AResponseFromAnotherPortIsShownAsNotTheAnswer) {
    mutual::test::UdpPeer device;
    mutual::test::UdpPeer otherPort;
    // The sender gets a fixed local port because otherPort has to address it without ever having
    // heard from it.
    const int local = mutual::test::freeUdpPort();
    Background send("", {"send", "--json", "--udp", std::to_string(local), "--to",
                         "127.0.0.1:" + std::to_string(device.port()), "--retries", "1", "--interval", "2", kFrame});
    // Once the device has the request, the sender's socket is surely open, so the stray response
    // cannot arrive too early and be lost.
    ASSERT_TRUE(device.receive(20000));
    // These are the bytes of kAck, a fitting answer in all but its source: only the port it comes
    // from keeps it from being accepted.
    ASSERT_TRUE(otherPort.sendTo(static_cast<std::uint16_t>(local), {0x08, 0x01, 0x02, 0x00, 0x00, 0x00, 0x87, 0x92}));
    ASSERT_TRUE(send.waitForOutput("\"not_answer\""));
    // The device itself never replies, so after the stray response the request still runs out of
    // resends and ends with status 1.
    EXPECT_EQ(send.wait(20000), 1);
    const std::string out = send.output();
    const std::vector<Json> lines = jsonLines(out.substr(0, out.rfind('\n')));
    const std::vector<Json> notAnswer = eventsOf(lines, "not_answer");
    ASSERT_EQ(notAnswer.size(), 1u) << out;
    EXPECT_EQ(notAnswer[0]["reason"], "other_port");
    EXPECT_EQ(notAnswer[0]["peer"], "127.0.0.1:" + std::to_string(otherPort.port()));
    EXPECT_EQ(eventsOf(lines, "given_up").size(), 1u) << out;
}

TEST_F(EventsTest, ListenShowsWhatTheEngineDropsAndVerboseItsBytes) {
    const int port = mutual::test::freeUdpPort();
    for (const char* level : {"", "-v"}) {
        Args args = {"listen", "--udp", std::to_string(port), "--count", "1"};
        // The empty level stands for a run without -v. It is left out altogether, since an empty
        // string would reach the tool as an argument of its own.
        if (*level != '\0') {
            args.push_back(level);
        }
        Background listen("", args);
        ASSERT_TRUE(listen.waitForOutput("Ctrl+C ends")) << listen.output();
        mutual::test::UdpPeer peer;
        // The first byte announces 9 bytes but only 4 are sent, so the frame is refused for its
        // length before any other field matters.
        ASSERT_TRUE(peer.sendTo(static_cast<std::uint16_t>(port), {0x09, 0x01, 0x02, 0x03}));  // no frame
        ASSERT_TRUE(listen.waitForOutput("dropped from 127.0.0.1:")) << listen.output();
        const bool bytesShown = listen.output().find("not a valid kiv frame (its length does not fit) | 09 01 02 03") !=
                                std::string::npos;
        EXPECT_EQ(bytesShown, *level != '\0') << listen.output();
        // Status 130 also shows that a dropped datagram does not count towards --count 1;
        // otherwise the listener would have ended by itself with 0. It must be gone before the
        // next round takes the same port.
        EXPECT_EQ(listen.stop(SIGINT), 130);
    }
}

TEST_F(EventsTest, ListenJsonGivesTheDropsReason) {
    const int port = mutual::test::freeUdpPort();
    Background listen("", {"listen", "--json", "--udp", std::to_string(port)});
    ASSERT_TRUE(listen.waitForOutput("Ctrl+C ends")) << listen.output();
    mutual::test::UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(static_cast<std::uint16_t>(port), {0x09, 0x01, 0x02, 0x03}));
    ASSERT_TRUE(listen.waitForOutput("\"dropped\"")) << listen.output();
    // Stopping first makes the output complete. It holds stdout and then stderr, so the cut at the
    // banner's word below leaves only the JSON lines.
    listen.stop(SIGTERM);
    const std::string out = listen.output();
    const std::vector<Json> lines = jsonLines(out.substr(0, out.find("listening")));
    const std::vector<Json> dropped = eventsOf(lines, "dropped");
    ASSERT_EQ(dropped.size(), 1u) << out;
    EXPECT_EQ(dropped[0]["reason"], "invalid_length");
    EXPECT_EQ(dropped[0]["hex"], "09 01 02 03");
    // A frame refused for its length is not taken apart, so its event carries the raw bytes but no
    // field read from them.
    EXPECT_FALSE(dropped[0].contains("cmd_type"));
}

// A datagram longer than the engine takes shows its whole length, as the
// system told it, not the 256 bytes kept.
TEST_F(EventsTest, ALongDatagramShowsItsWholeLength) {
    const int port = mutual::test::freeUdpPort();
    Background listen("", {"listen", "--udp", std::to_string(port)});
    ASSERT_TRUE(listen.waitForOutput("Ctrl+C ends")) << listen.output();
    mutual::test::UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(static_cast<std::uint16_t>(port), std::vector<std::uint8_t>(2000, 0x41)));
    ASSERT_TRUE(listen.waitForOutput("dropped from")) << listen.output();
    EXPECT_NE(listen.output().find(": 2000 bytes, longer than 256 bytes"), std::string::npos) << listen.output();
    listen.stop(SIGTERM);
}

// A day's file that cannot be written (here a folder stands in its place):
// said once, with the reason, on stderr and as an event, as soon as the first
// line is lost, and counted in the summary.
TEST_F(EventsTest, ALogThatCannotBeWrittenIsSaidOnceWithItsReason) {
    // Has to happen before the listener starts: opening a folder for writing fails with the
    // system's reason "Is a directory", which the checks below look for.
    std::filesystem::create_directories(cli::todaysLogFile("kivLog"));
    const int port = mutual::test::freeUdpPort();
    Background listen("", {"listen", "--json", "--udp", std::to_string(port)});
    ASSERT_TRUE(listen.waitForOutput("Ctrl+C ends")) << listen.output();
    // No frame has been sent yet, so the lines lost here are those the tool writes when it starts.
    ASSERT_TRUE(listen.waitForOutput("cannot write the log")) << listen.output();
    mutual::test::UdpPeer peer;
    // The peer sends raw bytes and nothing completes them, so the sum 1A is written out here,
    // unlike in kFrame.
    ASSERT_TRUE(peer.sendTo(static_cast<std::uint16_t>(port), {0x0C, 0x01, 0x02, 0, 0, 0, 0x07, 3, 1, 0, 0, 0x1A}));
    ASSERT_TRUE(listen.waitForOutput("\"received\"")) << listen.output();
    EXPECT_EQ(listen.stop(SIGINT), 130);
    const std::string out = listen.output();
    // Counted after a frame has arrived as well, so that a repeated message for later lost lines
    // would be noticed.
    EXPECT_EQ(clitest::countOf(out, "cannot write the log"), 1) << "once on stderr: " << out;
    EXPECT_NE(out.find(": Is a directory; its lines are lost"), std::string::npos) << out;
    std::string events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The output mixes events with messages from stderr. Only lines starting with a brace are
        // kept, because jsonLines fails the test on anything else; getline removed the newline, so
        // it is put back.
        events += line.rfind("{", 0) == 0 ? line + "\n" : "";
    }
    const std::vector<Json> lost = eventsOf(jsonLines(events), "log_lost");
    ASSERT_EQ(lost.size(), 1u) << out;
    EXPECT_EQ(lost[0]["error"], "Is a directory");
    EXPECT_NE(out.find(" log lines lost"), std::string::npos) << "the summary counts them: " << out;
}

TEST(VersionTest, PrintsTheLibrarysVersion) {
    const clitest::Run run = runTool({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("mutual ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find('.'), std::string::npos) << run.out;
}

TEST_F(EventsTest, CommandTypesThatCanStartAnEndlessExchangeNeedLeave) {
    const Args to = startSim({});
    // Byte 7 is the command type. An acknowledgement adds 80 to it, so 00 is answered by 80, and
    // both ends of that pair are refused without leave.
    for (const char* frame : {"08 01 02 00 00 00 00 00", "08 01 02 00 00 00 80 00"}) {
        const clitest::Run refused = runTool(concat(concat({"send"}, to), {frame}));
        EXPECT_EQ(refused.status, 2) << frame;
        EXPECT_NE(refused.err.find("--allow-cmd-0"), std::string::npos) << refused.err;
        // Empty output shows that the frame was refused before anything was sent.
        EXPECT_EQ(refused.out, "");
    }
    // With leave, 0x00 is sent and answered by 0x80, which is never answered.
    const clitest::Run allowed =
        runTool(concat(concat({"send", "--allow-cmd-0"}, to), {"--interval", "0", "08 01 02 00 00 00 00 00"}));
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    const clitest::Run ack = runTool(concat(concat({"send", "--allow-cmd-0"}, to), {"08 01 02 00 00 00 80 00"}));
    // A frame of type 80 gets no answer, so status 0 here means that it was sent, not that it was
    // answered.
    EXPECT_EQ(ack.status, 0) << ack.out;
    ASSERT_TRUE(sim->waitForOutput("cmdType 80 |")) << sim->output();
    // The sim answered the 0x00 request once, and the 0x80 frame never.
    EXPECT_EQ(clitest::countOf(sim->output(), "(acknowledgement)"), 1) << sim->output();
}

TEST_F(EventsTest, BroadcastAndZeroAddressesAreRefused) {
    // The limited broadcast address, one ending in 255 as a subnet's broadcast does, and the
    // unspecified address. All are turned away as wrong usage, with the address repeated in the
    // message.
    for (const char* address : {"255.255.255.255:6000", "192.168.1.255:6000", "0.0.0.0:6000"}) {
        const clitest::Run run = runTool({"send", "--to", address, kFrame});
        EXPECT_EQ(run.status, 2) << address;
        EXPECT_NE(run.err.find(address), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_NE(runTool({"send", "--to", "255.255.255.255:6000", kFrame}).err.find("--broadcast"), std::string::npos);
}

TEST_F(EventsTest, FramesComeFromStandardInputWithCommentsAnywhere) {
    const Args to = startSim({});
    // The input has a comment on a line of its own, one after spaces and one directly after the
    // last byte. Two frames must remain, sent 300 apart by --gap.
    const clitest::Run run = clitest::runToolWithInput(
        concat(concat({"send", "--file", "-", "--gap", "300"}, to), {}),
        "# requests\n08 01 02 00 00 00 07 00   # the first\n08 01 02 00 00 00 05 00#the second\n");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(clitest::countOf(run.out, "answered in"), 2) << run.out;
    EXPECT_NE(run.err.find("2 frames: 2 done"), std::string::npos) << run.err;
}

TEST_F(EventsTest, ADelayedAnswerRacesTheResends) {
    const Args to = startSim({"--delay", "250"});
    // With interval 0 resends leave before the delayed answer is back, and 30 of them keep the
    // request from giving up first. The sim may then answer several copies, yet only one answered
    // event may appear.
    const clitest::Run run =
        runTool(concat(concat({"send", "--json"}, to), {"--retries", "30", "--interval", "0", kFrame}));
    EXPECT_EQ(run.status, 0) << run.out;
    const std::vector<Json> lines = jsonLines(run.out);
    ASSERT_EQ(eventsOf(lines, "answered").size(), 1u) << run.out;
    EXPECT_GE(eventsOf(lines, "resent").size(), 1u) << run.out;
    // Even the answer to the first copy is held back for 250 ms, so no smaller time is possible
    // when counting from the first send.
    EXPECT_GE(eventsOf(lines, "answered")[0]["ms"].get<int>(), 250);
}

TEST(OptionWordsTest, NumbersAreCheckedInPlainWords) {
    // No device is started, since these runs are judged by their messages about bad arguments.
    mutual::test::TempDir folder;
    const clitest::Run interval = runTool({"send", "--to", "127.0.0.1:6000", "--interval", "1.5", kFrame});
    EXPECT_EQ(interval.status, 2);
    EXPECT_NE(interval.err.find("1.5 is not a whole number from 0 to 255"), std::string::npos) << interval.err;
    const clitest::Run count = runTool({"listen", "--udp", "6000", "--count", "-1"});
    EXPECT_EQ(count.status, 2);
    // The limit on length keeps the message to a short explanation instead of a long text.
    EXPECT_LT(count.err.size(), 200u) << count.err;
    const clitest::Run one = runTool({"send", "--to", "127.0.0.1:6000", "01 00 01 00 00 00 07 00"});
    // The first byte says 1 while 8 bytes are given. The comma in the searched text makes sure
    // that the singular is used, since "1 bytes," would not match.
    EXPECT_NE(one.err.find("says 1 byte,"), std::string::npos) << one.err;
}

}  // namespace
