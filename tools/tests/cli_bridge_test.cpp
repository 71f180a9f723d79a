// mutual bridge against a real Mosquitto broker on loopback, a sim as the
// device it asks, `mutual send` as a device that asks it, and
// mosquitto_sub/mosquitto_pub as the application on the broker's side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "tool_process.h"

namespace {

using clitest::Background;
using clitest::Broker;
using clitest::countOf;
using clitest::runTool;
using Args = std::vector<std::string>;

const std::string kRequest = "0C 01 02 00 00 00 07 03 01 00 00 1A";
const std::string kAck = "08 01 02 00 00 00 87 92";

// A device request with its position byte set, so that each is told apart.
std::string requestAt(int position) {
    char text[64];
    std::snprintf(text, sizeof text, "0C 01 02 00 00 00 07 %02X 01 00 00 00", position);
    return text;
}

class BridgeTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.start()) << "mosquitto did not start"; }

    std::string port() const { return std::to_string(broker.port()); }

    // The application: everything under mutual/, topic and payload per line.
    // A session of its own (-c) keeps what comes while the broker restarts.
    std::unique_ptr<Background> subscribe(const std::string& pattern = "mutual/#") {
        // stdbuf: each line reaches the file as it is printed.
        auto sub = std::make_unique<Background>(
            "stdbuf", Args{"-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", port(), "-t", pattern, "-v", "-q", "1", "-c", "-i",
                                  "test-app-" + port(), "-d"});
        EXPECT_TRUE(sub->waitForOutput("received SUBACK")) << sub->output();
        return sub;
    }

    void publish(const std::string& topic, const std::string& payload) {
        Background pub("mosquitto_pub", Args{"-h", "127.0.0.1", "-p", port(), "-q", "1", "-t", topic, "-m", payload});
        EXPECT_EQ(pub.wait(10000), 0);
    }

    std::unique_ptr<Background> startBridge(int udpPort, const Args& extra = {}) {
        Args args{"bridge", "--mqtt", broker.address(), "--udp", std::to_string(udpPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto bridge = std::make_unique<Background>("", args);
        EXPECT_TRUE(bridge->waitForOutput("bridge: subscribed to")) << bridge->output();
        return bridge;
    }

    std::unique_ptr<Background> startSim(int* simPort) {
        auto sim = std::make_unique<Background>("", Args{"sim", "--udp", "0"});
        *simPort = clitest::simPort(*sim);
        return sim;
    }

    mutual::test::TempDir folder;
    Broker broker;
};

TEST_F(BridgeTest, ARequestOnTxIsAnsweredByTheDeviceAndItsResultArrives) {
    int simPort = 0;
    auto sim = startSim(&simPort);
    auto app = subscribe();
    auto bridge = startBridge(mutual::test::freeUdpPort(), {"--client-id", "site1"});
    ASSERT_TRUE(app->waitForOutput("mutual/bridge/site1/status {\"status\":\"online\""));

    const std::string peer = "127.0.0.1:" + std::to_string(simPort);
    publish("mutual/" + peer + "/tx", "{\"id\": \"door-1\", \"hex\": \"" + kRequest + "\", \"retries\": 3}");
    ASSERT_TRUE(app->waitForOutput("mutual/" + peer + "/result {\"id\":\"door-1\",\"outcome\":\"answered\"",
                                   10000))
        << app->output();
    EXPECT_NE(app->output().find("\"answer\":\"" + kAck + "\",\"sends\":1"), std::string::npos);
    // The answer is on the result, not on rx too.
    EXPECT_EQ(app->output().find("mutual/" + peer + "/rx {"), std::string::npos);

    EXPECT_EQ(bridge->stop(SIGTERM), 143);
    EXPECT_TRUE(app->waitForOutput("mutual/bridge/site1/status {\"status\":\"offline\"")) << app->output();
    EXPECT_NE(bridge->output().find("ended by SIGTERM"), std::string::npos);
}

TEST_F(BridgeTest, ADevicesRequestArrivesOnRxAndIsAcknowledged) {
    auto app = subscribe();
    const int bridgePort = mutual::test::freeUdpPort();
    auto bridge = startBridge(bridgePort);

    const clitest::Run device = runTool({"send", "--to", "127.0.0.1:" + std::to_string(bridgePort), kRequest});
    EXPECT_EQ(device.status, 0) << device.err;  // the engine acknowledged it
    ASSERT_TRUE(app->waitForOutput("\"event\":\"received\"")) << app->output();
    const std::string out = app->output();
    EXPECT_NE(out.find("/rx {\"time\":"), std::string::npos) << out;
    EXPECT_NE(out.find("\"hex\":\"" + kRequest + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"fields\":{\"terAddr\":\"001.002.\""), std::string::npos) << out;
}

TEST_F(BridgeTest, BadPayloadsAreRejectedWithTheReason) {
    auto app = subscribe();
    auto bridge = startBridge(mutual::test::freeUdpPort());
    struct Case {
        std::string peer;
        std::string payload;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:9", "not json", "the payload is not JSON"},
        {"127.0.0.1:9", "[1, 2]", "not a JSON object"},
        {"127.0.0.1:9", "{\"id\": 1}", "no \\\"hex\\\" text"},
        {"127.0.0.1:9", "{\"id\": 2, \"hex\": \"0C 01 zz\"}", "is not hex"},
        {"127.0.0.1:9", "{\"id\": 3, \"hex\": \"08 01 02 00 00 00 00 00\"}", "can start an endless exchange"},
        {"127.0.0.1:9", "{\"id\": 4, \"hex\": \"" + kRequest + "\", \"retries\": 300}", "from 0 to 255"},
        {"127.0.0.1:9", "{\"id\": 5, \"hex\": \"05 01 02\"}", ""},
        {"no-such-peer", "{\"id\": 6, \"hex\": \"" + kRequest + "\"}", "no-such-peer"},
        {"127.0.0.255:9", "{\"id\": 7, \"hex\": \"" + kRequest + "\"}", "broadcast address: not sent"},
        {"COM3", "{\"id\": 8, \"hex\": \"" + kRequest + "\"}", "names no device of this bridge"},
        {"127.0.0.1:9", "{\"id\": 9, \"hex\": \"" + kRequest + "\", \"expires\": \"tomorrow\"}", "\\\"expires\\\" must be"},
    };
    for (const Case& each : cases) {
        publish("mutual/" + each.peer + "/tx", each.payload);
    }
    ASSERT_TRUE(app->waitForCount("\"outcome\":\"rejected\"", static_cast<int>(cases.size()), 10000))
        << app->output();
    const std::string out = app->output();
    for (const Case& each : cases) {
        EXPECT_NE(out.find(each.reason), std::string::npos) << each.payload << "\n" << out;
    }
    EXPECT_NE(out.find("mutual/no-such-peer/result {\"id\":6,\"outcome\":\"rejected\""), std::string::npos) << out;
    // The reasons name no option of `mutual send` that the bridge lacks.
    EXPECT_EQ(out.find("--allow-cmd-0"), std::string::npos) << out;
    EXPECT_EQ(out.find("--broadcast"), std::string::npos) << out;
    // Still serving: the bridge did not end.
    EXPECT_TRUE(bridge->waitForOutput("bridge: subscribed", 10));
    EXPECT_EQ(countOf(bridge->output(), "bridge: ended"), 0);
}

// Requests queued for one device behind each other, each sent three times
// before the device answers: every tx gets its one result from the engine's
// outcome, however long it waited in the queue, in the queue's order.
TEST_F(BridgeTest, QueuedTxToASlowDeviceEachGetOneResultInOrder) {
    auto sim = std::make_unique<Background>("", Args{"sim", "--udp", "0", "--drop-first", "2"});
    const int simPort = clitest::simPort(*sim);
    auto app = subscribe();
    auto bridge = startBridge(mutual::test::freeUdpPort());
    const std::string tx = "mutual/127.0.0.1:" + std::to_string(simPort) + "/tx";
    constexpr int kQueued = 5;
    for (int position = 1; position <= kQueued; ++position) {
        publish(tx, "{\"id\": " + std::to_string(position) + ", \"hex\": \"" + requestAt(position) +
                        "\", \"retries\": 3, \"interval\": 1}");
    }
    ASSERT_TRUE(app->waitForCount("\"outcome\":\"answered\"", kQueued, 40000)) << app->output();
    const std::string out = app->output();
    std::size_t at = 0;
    for (int position = 1; position <= kQueued; ++position) {
        const std::string result = "/result {\"id\":" + std::to_string(position) + ",\"outcome\":\"answered\"";
        EXPECT_EQ(countOf(out, "/result {\"id\":" + std::to_string(position) + ","), 1) << out;
        const std::size_t next = out.find(result, at);
        ASSERT_NE(next, std::string::npos) << position << " missing or out of order\n" << out;
        EXPECT_NE(out.find("\"sends\":3", next), std::string::npos);
        at = next;
    }
}

// Each tx runs at most once on the device: a retained one never (the broker
// would hand it over on every connect), an expired one never, and one whose
// id was handled already only has its result published again.
TEST_F(BridgeTest, RetainedExpiredAndRepeatedTxAreNotSentAgain) {
    int simPort = 0;
    auto sim = startSim(&simPort);
    auto app = subscribe();
    const std::string tx = "mutual/127.0.0.1:" + std::to_string(simPort) + "/tx";
    Background retained("mosquitto_pub", Args{"-h", "127.0.0.1", "-p", port(), "-q", "1", "-r", "-t", tx, "-m",
                                              "{\"id\": \"kept\", \"hex\": \"" + requestAt(1) + "\"}"});
    ASSERT_EQ(retained.wait(10000), 0);
    // The broker hands a retained message over as retained when the bridge
    // subscribes, as it would on every later connect.
    auto bridge = startBridge(mutual::test::freeUdpPort());
    publish(tx, "{\"id\": \"late\", \"hex\": \"" + requestAt(2) + "\", \"expires\": \"2020-01-01T00:00:00Z\"}");
    publish(tx, "{\"id\": \"late-2\", \"hex\": \"" + requestAt(3) + "\", \"expires\": 1577836800}");
    for (int copy = 0; copy < 2; ++copy) {
        publish(tx, "{\"id\": \"once\", \"hex\": \"" + requestAt(4) + "\"}");
        ASSERT_TRUE(app->waitForCount("{\"id\":\"once\",\"outcome\":\"answered\"", copy + 1)) << app->output();
    }
    ASSERT_TRUE(app->waitForOutput("{\"id\":\"kept\",\"outcome\":\"rejected\",\"reason\":\"a retained tx"))
        << app->output();
    EXPECT_EQ(countOf(app->output(), "\"outcome\":\"expired\""), 2) << app->output();
    // The device heard one request: the repeated id's, once.
    const std::string heard = sim->output();
    for (int position = 1; position <= 3; ++position) {
        EXPECT_EQ(countOf(heard, requestAt(position).substr(0, 24)), 0) << position << "\n" << heard;
    }
    EXPECT_EQ(countOf(heard, requestAt(4).substr(0, 24)), 1) << heard;
}

// The bridge's session outlives it: tx published while it is away are kept
// by the broker under its client id and run once it is back.
TEST_F(BridgeTest, TxPublishedWhileTheBridgeIsAwayAreRunWhenItComesBack) {
    int simPort = 0;
    auto sim = startSim(&simPort);
    auto app = subscribe();
    const int bridgePort = mutual::test::freeUdpPort();
    auto bridge = startBridge(bridgePort, {"--client-id", "kept-session"});
    EXPECT_EQ(bridge->stop(SIGTERM), 143);
    const std::string peer = "127.0.0.1:" + std::to_string(simPort);
    for (int position = 1; position <= 3; ++position) {
        publish("mutual/" + peer + "/tx",
                "{\"id\": " + std::to_string(position) + ", \"hex\": \"" + requestAt(position) + "\"}");
    }
    bridge = startBridge(bridgePort, {"--client-id", "kept-session"});
    ASSERT_TRUE(app->waitForCount("\"outcome\":\"answered\"", 3, 20000)) << app->output();
}

// A request the device has not answered when the bridge ends gets a result
// all the same.
TEST_F(BridgeTest, ARequestOnItsWayAtShutdownEndsClosed) {
    auto app = subscribe();
    auto bridge = startBridge(mutual::test::freeUdpPort(), {"--drain", "0"});
    const std::string silent = "127.0.0.1:" + std::to_string(mutual::test::freeUdpPort());
    publish("mutual/" + silent + "/tx",
            "{\"id\": \"door\", \"hex\": \"" + kRequest + "\", \"retries\": 9, \"interval\": 9}");
    ASSERT_TRUE(bridge->waitForOutput(kRequest.substr(0, 24))) << bridge->output();  // sent, not answered
    EXPECT_EQ(bridge->stop(SIGINT), 130);
    ASSERT_TRUE(app->waitForOutput("{\"id\":\"door\",\"outcome\":\"closed\"")) << app->output() << bridge->output();
}

// Brokers that refuse '.' in topics (NATS) get device names without it, and
// a tx may name its device either way.
TEST_F(BridgeTest, DashedPeerNamesServeRxAndTx) {
    int simPort = 0;
    auto sim = startSim(&simPort);
    auto app = subscribe();
    const int bridgePort = mutual::test::freeUdpPort();
    auto bridge = startBridge(bridgePort, {"--peer-names", "dashed"});
    const std::string dashed = "127-0-0-1-" + std::to_string(simPort);
    publish("mutual/" + dashed + "/tx", "{\"id\": \"d\", \"hex\": \"" + kRequest + "\"}");
    ASSERT_TRUE(app->waitForOutput("mutual/" + dashed + "/result {\"id\":\"d\",\"outcome\":\"answered\""))
        << app->output();
    ASSERT_EQ(runTool({"send", "--to", "127.0.0.1:" + std::to_string(bridgePort), requestAt(7)}).status, 0);
    ASSERT_TRUE(app->waitForOutput("/rx {")) << app->output();
    const std::string out = app->output();
    const std::size_t rx = out.find("/rx {");
    const std::string topic = out.substr(out.rfind('\n', rx) + 1, rx - out.rfind('\n', rx) - 1);
    EXPECT_EQ(topic.find_first_of(".:"), std::string::npos) << topic;
    EXPECT_NE(out.find("\"seq\":1,\"repeat\":false"), std::string::npos) << out;
}

// The brokers are tried in turn: one that is not there, one whose name does
// not resolve, then one that is; each failure is said.
TEST_F(BridgeTest, SeveralBrokersAreTriedInTurnAndEachFailureIsSaid) {
    const std::string nobody = "127.0.0.1:" + std::to_string(mutual::test::freeUdpPort());
    auto app = subscribe();
    Background bridge("", {"bridge", "--mqtt", nobody + ",no-such-host.invalid," + broker.address(), "--udp",
                           std::to_string(mutual::test::freeUdpPort()), "--client-id", "turns"});
    ASSERT_TRUE(bridge.waitForOutput("bridge: subscribed to", 20000)) << bridge.output();
    const std::string out = bridge.output();
    EXPECT_NE(out.find("no-such-host.invalid:1883 (no port given: MQTT's 1883)"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot connect to " + nobody), std::string::npos) << out;
    EXPECT_NE(out.find("cannot resolve the name no-such-host.invalid"), std::string::npos) << out;
    ASSERT_TRUE(app->waitForOutput("mutual/bridge/turns/status {\"status\":\"online\",\"time\":\"")) << app->output();
    EXPECT_NE(app->output().find("\"broker\":\"" + broker.address() + "\""), std::string::npos) << app->output();

    for (const std::string& bad : {std::string("127.0.0.1:1,127.0.0.1:x"), std::string("127.0.0.1:1,"),
                                   std::string(":1883")}) {
        const clitest::Run run = runTool({"bridge", "--mqtt", bad, "--udp", "1"});
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_NE(run.err.find("bad --mqtt"), std::string::npos) << bad << ": " << run.err;
    }
}

TEST_F(BridgeTest, FramesReceivedWhileTheBrokerIsAwayArriveInOrderAfterTheReconnect) {
    auto app = subscribe();
    const int bridgePort = mutual::test::freeUdpPort();
    auto bridge = startBridge(bridgePort);
    const std::string to = "127.0.0.1:" + std::to_string(bridgePort);
    ASSERT_EQ(runTool({"send", "--to", to, requestAt(1)}).status, 0);
    ASSERT_TRUE(app->waitForOutput(requestAt(1).substr(0, 24)));

    broker.stop();
    ASSERT_TRUE(bridge->waitForOutput(" was lost; trying again")) << bridge->output();
    EXPECT_NE(bridge->output().find("bridge: the connection to the broker at"), std::string::npos) << bridge->output();
    constexpr int kAway = 6;
    // Acknowledged meanwhile only where the library cannot wait for the
    // broker; else the device hears nothing yet, and the frames wait all the
    // same.
    const bool onCommit = bridge->output().find("acknowledged on commit") != std::string::npos;
    for (int position = 2; position < 2 + kAway; ++position) {
        // The first is sent three times: its resends are not published again.
        const std::string retries = position == 2 ? "2" : "0";
        const clitest::Run device =
            runTool({"send", "--to", to, "--retries", retries, "--interval", "1", requestAt(position)});
        EXPECT_EQ(device.status == 0, !onCommit) << device.out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the outage itself
    ASSERT_TRUE(broker.start());

    ASSERT_TRUE(bridge->waitForOutput(" messages that waited for the broker published", 30000))
        << bridge->output();
    const std::string last = requestAt(1 + kAway).substr(0, 24);
    ASSERT_TRUE(app->waitForOutput(last, 30000)) << app->output();
    const std::string out = app->output();
    std::size_t at = 0;
    for (int position = 1; position < 2 + kAway; ++position) {
        const std::size_t next = out.find(requestAt(position).substr(0, 24), at);
        ASSERT_NE(next, std::string::npos) << "frame " << position << " missing or out of order\n" << out;
        EXPECT_EQ(countOf(out, requestAt(position).substr(0, 24)), 1) << position << "\n" << out;
        at = next;
    }
}

// --metrics: the engine's counters and the bridge's own; --pcap: the frames
// it carried.
TEST_F(BridgeTest, MetricsAndCaptureOfTheBridge) {
    const int bridgePort = mutual::test::freeUdpPort();
    auto bridge = startBridge(bridgePort, {"--metrics", "127.0.0.1:0", "--pcap", "bridge.pcap"});
    ASSERT_EQ(runTool({"send", "--to", "127.0.0.1:" + std::to_string(bridgePort), requestAt(1)}).status, 0);
    const std::string out = bridge->output();
    const std::size_t url = out.find("http://");
    ASSERT_NE(url, std::string::npos) << out;
    const std::string scrape = "curl -sS --fail '" + out.substr(url, out.find('\n', url) - url) + "' > metrics.txt";
    ASSERT_EQ(std::system(scrape.c_str()), 0);
    EXPECT_EQ(std::system("promtool check metrics < metrics.txt"), 0);
    const std::string text = mutual::test::readFile("metrics.txt");
    EXPECT_NE(text.find("mutual_bridge_broker_connected 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mutual_frames_received_total{transport=\"udp\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE mutual_bridge_queue_depth gauge\n"), std::string::npos) << text;
    EXPECT_EQ(bridge->stop(SIGTERM), 128 + SIGTERM);
    EXPECT_NE(bridge->output().find("; 2 packets in bridge.pcap"), std::string::npos) << bridge->output();
}

TEST_F(BridgeTest, TwoBridgesOnOneBrokerEachServeTheirOwnPeers) {
    int simA = 0;
    int simB = 0;
    auto deviceA = startSim(&simA);
    auto deviceB = startSim(&simB);
    auto app = subscribe();
    const int portA = mutual::test::freeUdpPort();
    auto bridgeA = startBridge(portA, {"--prefix", "mutual/a", "--client-id", "a"});
    auto bridgeB = startBridge(mutual::test::freeUdpPort(), {"--prefix", "mutual/b", "--client-id", "b"});

    const std::string peerA = "127.0.0.1:" + std::to_string(simA);
    const std::string peerB = "127.0.0.1:" + std::to_string(simB);
    publish("mutual/a/" + peerA + "/tx", "{\"id\": \"to-a\", \"hex\": \"" + kRequest + "\"}");
    publish("mutual/b/" + peerB + "/tx", "{\"id\": \"to-b\", \"hex\": \"" + kRequest + "\"}");
    ASSERT_TRUE(app->waitForOutput("mutual/a/" + peerA + "/result {\"id\":\"to-a\",\"outcome\":\"answered\""))
        << app->output();
    ASSERT_TRUE(app->waitForOutput("mutual/b/" + peerB + "/result {\"id\":\"to-b\",\"outcome\":\"answered\""))
        << app->output();
    // Each device heard one request: its own bridge's.
    EXPECT_EQ(countOf(deviceA->output(), kRequest), 1) << deviceA->output();
    EXPECT_EQ(countOf(deviceB->output(), kRequest), 1) << deviceB->output();

    ASSERT_EQ(runTool({"send", "--to", "127.0.0.1:" + std::to_string(portA), requestAt(9)}).status, 0);
    ASSERT_TRUE(app->waitForOutput("/rx {")) << app->output();
    const std::string out = app->output();
    EXPECT_NE(out.find(requestAt(9).substr(0, 24)), std::string::npos);
    EXPECT_EQ(countOf(out, "mutual/b/127.0.0.1:"), countOf(out, "mutual/b/" + peerB)) << out;
    EXPECT_EQ(countOf(out, "mutual/a/" + peerB), 0) << out;
}

// A bridge serves the kinds of link it has: a serial-only one refuses a UDP
// peer at once, rather than sending to nowhere; and when its line hangs up,
// stderr, the stats and the tx to it say so; when it is back, both ways
// work on it again.
TEST_F(BridgeTest, ASerialOnlyBridgeRefusesUdpPeersSaysWhenItsLineHangsUpAndServesItWhenBack) {
    auto pair = std::make_unique<clitest::PtyPair>();
    ASSERT_TRUE(pair->ready());
    const std::string line = pair->end(0);
    const std::string name = line.substr(line.rfind('/') + 1);
    auto app = subscribe();
    Background bridge("", {"bridge", "--mqtt", broker.address(), "--serial", line, "--stats-interval", "1"});
    ASSERT_TRUE(bridge.waitForOutput("bridge: subscribed to")) << bridge.output();
    publish("mutual/127.0.0.1:9/tx", "{\"id\": 1, \"hex\": \"" + kRequest + "\"}");
    ASSERT_TRUE(app->waitForOutput("{\"id\":1,\"outcome\":\"rejected\"")) << app->output();
    EXPECT_NE(app->output().find("this bridge has no UDP port"), std::string::npos) << app->output();

    pair.reset();  // socat ends, and with it both ends of the line
    ASSERT_TRUE(bridge.waitForOutput("bridge: the serial line " + line + " hung up")) << bridge.output();
    publish("mutual/" + name + "/tx", "{\"id\": 2, \"hex\": \"" + kRequest + "\"}");
    ASSERT_TRUE(app->waitForOutput("{\"id\":2,\"outcome\":\"rejected\",\"reason\":\"the serial line")) << app->output();
    ASSERT_TRUE(app->waitForOutput("\"serial_line\":\"hung up\"")) << app->output();

    // The line comes back at the same path: the bridge opens it again, and
    // both ways work on it.
    pair = std::make_unique<clitest::PtyPair>();
    ASSERT_TRUE(pair->ready());
    ASSERT_TRUE(bridge.waitForOutput("bridge: the serial line " + line + " is back and open again")) << bridge.output();
    const clitest::Run device = runTool({"send", "--serial", pair->end(1), "--retries", "2", kRequest});
    EXPECT_EQ(device.status, 0) << device.out << device.err;  // acknowledged by the bridge's engine
    ASSERT_TRUE(app->waitForOutput("mutual/" + name + "/rx {")) << app->output();
    Background sim("", {"sim", "--serial", pair->end(1)});
    ASSERT_TRUE(sim.waitForOutput("on serial line")) << sim.output();
    publish("mutual/" + name + "/tx", "{\"id\": 3, \"hex\": \"" + kRequest + "\"}");
    ASSERT_TRUE(app->waitForOutput("{\"id\":3,\"outcome\":\"answered\"")) << app->output();
}

class BridgePasswordTest : public testing::Test {
protected:
    void SetUp() override {
        Background passwd("mosquitto_passwd", Args{"-c", "-b", "passwords", "bridge-user", kSecret});
        ASSERT_EQ(passwd.wait(10000), 0);
        broker = std::make_unique<Broker>("passwords");
        ASSERT_TRUE(broker->start()) << broker->failure();
    }

    static constexpr const char* kSecret = "s3cret-Pa55-word";
    mutual::test::TempDir folder;
    std::unique_ptr<Broker> broker;
};

TEST_F(BridgePasswordTest, ThePasswordFileIsUsedAndThePasswordIsShownNowhere) {
    std::ofstream("right") << kSecret << "\n";
    std::ofstream("wrong") << "not-" << kSecret << "\n";
    const Args common{"bridge", "--mqtt", broker->address(), "--username", "bridge-user"};
    Args right = common;
    right.insert(right.end(), {"--udp", std::to_string(mutual::test::freeUdpPort()), "--password-file", "right", "-v"});
    Background accepted("", right);
    ASSERT_TRUE(accepted.waitForOutput("bridge: subscribed to")) << accepted.output();

    Args wrong = common;
    wrong.insert(wrong.end(), {"--udp", std::to_string(mutual::test::freeUdpPort()), "--password-file", "wrong"});
    Background refused("", wrong);
    ASSERT_TRUE(refused.waitForOutput("refused the connection")) << refused.output();

    EXPECT_EQ(accepted.stop(SIGTERM), 143);
    EXPECT_EQ(refused.stop(SIGINT), 130);
    for (const std::string& out : {accepted.output(), refused.output()}) {
        EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
    }
    const clitest::Run missing = runTool({"bridge", "--mqtt", broker->address(), "--udp", "1", "--username", "u",
                                          "--password-file", "no-such-file"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read the password file no-such-file"), std::string::npos) << missing.err;
}

}  // namespace
