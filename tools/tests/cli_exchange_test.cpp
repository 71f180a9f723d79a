// send against sim in another process, over loopback UDP and over a socat
// pair of pseudo-terminals; listen against send. The exit status tells
// answered (0) from given up (1). A request that must be answered gets
// resends enough for seconds of delay; only a request meant to be given up
// runs on the 100 ms pass alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "tool_process.h"

namespace {

using clitest::Background;
using clitest::countOf;
using clitest::runTool;
using Args = std::vector<std::string>;

const std::string kFrame = "0C 01 02 00 00 00 07 03 01 00 00 00";
const std::string kFrameWithChecksum = "0C 01 02 00 00 00 07 03 01 00 00 1A";
const std::string kAck = "08 01 02 00 00 00 87 92";
// How sim shows the acknowledgement it sends back.
const std::string kSimAnswers = "(acknowledgement) | " + kAck;

Args concat(Args first, const Args& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

bool hasLogFile(const char* folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("m", 0) == 0 && entry.path().extension() == ".log") {
            return true;
        }
    }
    return false;
}

// A sim and the options with which send reaches it, over UDP or serial.
class Link {
public:
    virtual ~Link() = default;
    // Starts the sim with these extra options; false when it did not come up.
    virtual bool startSim(const Args& options) = 0;
    virtual Args sendTarget() const = 0;
    // What sim shows of a frame that arrived from the host.
    virtual std::string fromHost() const = 0;
    Background& sim() { return *device; }

protected:
    std::unique_ptr<Background> device;
};

class UdpLink : public Link {
public:
    bool startSim(const Args& options) override {
        device = std::make_unique<Background>("", concat({"sim", "--udp", "0"}, options));
        port = clitest::simPort(*device);
        return port > 0;
    }
    Args sendTarget() const override { return {"--to", "127.0.0.1:" + std::to_string(port)}; }
    std::string fromHost() const override { return "from 127.0.0.1:"; }

private:
    int port = -1;
};

class SerialLink : public Link {
public:
    bool startSim(const Args& options) override {
        if (!pair.ready()) {
            return false;
        }
        device = std::make_unique<Background>("", concat({"sim", "--serial", pair.end(0)}, options));
        return device->waitForOutput("on serial line");
    }
    Args sendTarget() const override { return {"--serial", pair.end(1)}; }
    std::string fromHost() const override { return "from " + pair.end(0); }

private:
    clitest::PtyPair pair;
};

struct Exchange {
    const char* name;
    Args simOptions;
    Args sendOptions;
    int status;
    const char* says;
    int copiesSeen;  // copies of the request that reached the device, up to the one it answered
};

void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

const Exchange kExchanges[] = {
    {"AnsweredAtOnce", {}, {"--retries", "3", "--interval", "1"}, 0, "answered in", 1},
    {"AnsweredAfterResends", {"--drop-first", "2"}, {"--retries", "3", "--interval", "1"}, 0, "answered in", 3},
    {"GivenUp", {"--drop", "100"}, {"--retries", "2", "--interval", "0"}, 1, "given up after 3 sends", 3},
    {"ResendsTooFew", {"--drop-first", "3"}, {"--retries", "2", "--interval", "0"}, 1, "given up after 3 sends", 3},
    {"SentOnceAndDropped", {"--drop", "100"}, {"--retries", "0", "--interval", "1"}, 1, "no answer within", 1},
};

enum class Transport { udp, serial };

class ExchangeTest : public testing::TestWithParam<std::tuple<Exchange, Transport>> {
protected:
    void SetUp() override {
        if (std::get<1>(GetParam()) == Transport::udp) {
            link = std::make_unique<UdpLink>();
        } else {
            link = std::make_unique<SerialLink>();
        }
    }

    mutual::test::TempDir folder;
    std::unique_ptr<Link> link;
};

TEST_P(ExchangeTest, SendEndsWithTheStatusOfTheOutcome) {
    const Exchange& exchange = std::get<0>(GetParam());
    ASSERT_TRUE(link->startSim(exchange.simOptions)) << link->sim().output();

    const clitest::Run run =
        runTool(concat(concat({"send"}, link->sendTarget()), concat(exchange.sendOptions, {kFrame})));

    EXPECT_EQ(run.status, exchange.status) << run.out << run.err;
    EXPECT_NE(run.out.find(exchange.says), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("  to "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(kFrameWithChecksum), std::string::npos) << run.out;
    if (exchange.status == 0) {
        EXPECT_NE(run.out.find(kAck), std::string::npos) << run.out;
    }
    // A copy sent while the answer was on its way may follow the answer.
    const std::string seen = link->fromHost();
    Background& sim = link->sim();
    if (exchange.status == 0) {
        sim.waitForOutput(kSimAnswers);
    } else {
        sim.waitForCount(seen, exchange.copiesSeen);
    }
    const std::string shown = sim.output();
    EXPECT_EQ(countOf(shown.substr(0, shown.find(kSimAnswers)), seen), exchange.copiesSeen) << shown;
    EXPECT_TRUE(hasLogFile("kivLog"));
}

INSTANTIATE_TEST_SUITE_P(Tool, ExchangeTest,
                         testing::Combine(testing::ValuesIn(kExchanges),
                                          testing::Values(Transport::udp, Transport::serial)),
                         [](const testing::TestParamInfo<std::tuple<Exchange, Transport>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Transport::udp ? "OverUdp" : "OverSerial");
                         });

// The simulated device opens its line with the library's rule for baud
// rates, so it meets send at every rate send can use, those outside the
// system's table included.
class BaudRateTest : public testing::TestWithParam<unsigned> {
protected:
    mutual::test::TempDir folder;
    SerialLink link;
};

TEST_P(BaudRateTest, SimAndSendMeetAtTheRate) {
    const std::string baud = std::to_string(GetParam());
    ASSERT_TRUE(link.startSim({"--baud", baud})) << link.sim().output();
    EXPECT_NE(link.sim().output().find("at " + baud + " baud"), std::string::npos) << link.sim().output();

    const clitest::Run run = runTool(concat(concat({"send"}, link.sendTarget()), {"--baud", baud, kFrame}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kAck), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Rates, BaudRateTest, testing::Values(9600u, 14400u, 250000u, 500000u, 1234567u),
                         [](const testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param); });

class SendTest : public testing::Test {
protected:
    // Starts a UDP sim with these options and answers send's target options.
    Args startSim(const Args& options) {
        link.startSim(options);
        return link.sendTarget();
    }

    mutual::test::TempDir folder;
    UdpLink link;
};

TEST_F(SendTest, FillsInTheKivChecksumUnlessToldNot) {
    const Args to = startSim({});
    EXPECT_EQ(runTool(concat(concat({"send"}, to), {"08 00 01 00 00 00 07 00"})).status, 0);
    EXPECT_EQ(runTool(concat(concat({"send", "--no-checksum"}, to), {"08 00 01 00 00 00 17 00"})).status, 0);
    const std::string seen = link.sim().output();
    EXPECT_NE(seen.find("| 08 00 01 00 00 00 07 10"), std::string::npos) << seen;
    EXPECT_NE(seen.find("| 08 00 01 00 00 00 17 00"), std::string::npos) << seen;
}

TEST_F(SendTest, AFileOfFramesIsSentInOrderAndAnyUnansweredOneMakesStatusOne) {
    std::ofstream("frames.txt") << "# a request, a response that expects nothing, another request\n"
                                   "08 01 02 00 00 00 07 00\n"
                                   "08 01 02 00 00 00 87 00\n"
                                   "\n"
                                   "0B 01 02 00 00 00 20 01 00 01 00\n";
    const Args to = startSim({"--drop-first", "1"});
    const Args file = {"--file", "frames.txt", "--interval", "1"};

    const clitest::Run resent = runTool(concat(concat({"send"}, to), concat(file, {"--retries", "3"})));
    EXPECT_EQ(resent.status, 0) << resent.out;
    EXPECT_NE(resent.err.find("3 frames: 3 done, 0 not answered"), std::string::npos) << resent.err;
    EXPECT_LT(resent.out.find("cmdType 07"), resent.out.find("cmdType 20")) << resent.out;

    // The same frames to a fresh device: each is dropped once more, and with
    // no resend the two requests go unanswered.
    const Args again = startSim({"--drop-first", "1"});
    const clitest::Run unanswered = runTool(concat(concat({"send"}, again), concat(file, {"--retries", "0"})));
    EXPECT_EQ(unanswered.status, 1) << unanswered.out;
    EXPECT_NE(unanswered.err.find("3 frames: 1 done, 2 not answered"), std::string::npos) << unanswered.err;
}

TEST_F(SendTest, CustomFramesAreAnsweredByTheResponseOfTheirCommandType) {
    const Args to = startSim({"--protocol", "custom", "--type", "7"});
    const clitest::Run run =
        runTool(concat(concat({"send", "--protocol", "custom", "--type", "7"}, to), {"55 0A 00 07 05 00 00 00 00 55"}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("protocolType 07, length 008, cmdType 85 | 55 08 00 07 85 00 00 55"), std::string::npos)
        << run.out;
    EXPECT_TRUE(hasLogFile("customLog"));
}

TEST_F(SendTest, ScriptedRepliesAnswerWithTheirChecksumFilledIn) {
    const Args to = startSim({"--reply", "07=0A 01 02 00 00 00 87 05 06 00"});
    const clitest::Run run = runTool(concat(concat({"send"}, to), {kFrame}));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("| 0A 01 02 00 00 00 87 05 06 9F"), std::string::npos) << run.out;
}

TEST_F(SendTest, ARequestToAPortWithoutDeviceIsGivenUp) {
    const std::string port = std::to_string(mutual::test::freeUdpPort());
    const clitest::Run run =
        runTool({"send", "--to", "127.0.0.1:" + port, "--retries", "1", "--interval", "0", kFrame});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("given up after 2 sends"), std::string::npos) << run.out;
}

TEST_F(SendTest, LogDirHoldsTheLogFolder) {
    const Args to = startSim({});
    EXPECT_EQ(runTool(concat(concat({"send", "--log-dir", "logs/here"}, to), {kFrame})).status, 0);
    EXPECT_TRUE(hasLogFile("logs/here/kivLog"));
    EXPECT_FALSE(std::filesystem::exists("kivLog"));
}

class ListenTest : public testing::Test {
protected:
    // Starts listen on a UDP port that was free a moment ago, and on another
    // one should something have taken it since (listen then ends with
    // status 2); answers whether it listens.
    bool listenOnUdp(const Args& options) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = std::to_string(mutual::test::freeUdpPort());
            listen = std::make_unique<Background>("", concat({"listen", "--udp", port}, options));
            if (listen->waitForOutput("Ctrl+C ends")) {
                return true;
            }
            if (listen->wait(20000) != 2) {
                return false;
            }
        }
        return false;
    }

    mutual::test::TempDir folder;
    std::string port;
    std::unique_ptr<Background> listen;
};

TEST_F(ListenTest, PrintsEveryFrameAndTheEngineAcknowledgesRequests) {
    ASSERT_TRUE(listenOnUdp({"--count", "2"})) << listen->output();

    // Sent once, so that listen sees it once; its answer is waited for up to
    // the interval.
    const clitest::Run request =
        runTool({"send", "--to", "127.0.0.1:" + port, "--retries", "0", "--interval", "20", kFrame});
    const clitest::Run response = runTool({"send", "--to", "127.0.0.1:" + port, kAck});

    EXPECT_EQ(request.status, 0) << request.out;
    EXPECT_NE(request.out.find(kAck), std::string::npos) << request.out;
    EXPECT_EQ(response.status, 0) << response.out;
    EXPECT_EQ(listen->wait(20000), 0);
    const std::string shown = listen->output();
    EXPECT_NE(shown.find("cmdType 07, pos 3, state 1 | " + kFrameWithChecksum), std::string::npos) << shown;
    // The acknowledgement the engine wrote, on a line of its own.
    EXPECT_NE(shown.find("cmdType 87 (acknowledgement) | " + kAck), std::string::npos) << shown;
    EXPECT_NE(shown.find("cmdType 87 | " + kAck), std::string::npos) << shown;
    EXPECT_TRUE(hasLogFile("kivLog"));
}

TEST_F(ListenTest, ListensOnASerialLine) {
    clitest::PtyPair pair;
    ASSERT_TRUE(pair.ready());
    Background listen("", {"listen", "--serial", pair.end(0), "--count", "1"});
    ASSERT_TRUE(listen.waitForOutput("listening")) << listen.output();

    const clitest::Run run = runTool({"send", "--serial", pair.end(1), kFrame});

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(listen.wait(20000), 0);
    EXPECT_NE(listen.output().find("from " + pair.end(0)), std::string::npos) << listen.output();
}

}  // namespace
