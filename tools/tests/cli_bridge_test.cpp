// mutual bridge against a real Mosquitto broker on loopback, a sim as the
// device it asks, `mutual send` as a device that asks it, and
// mosquitto_sub/mosquitto_pub as the application on the broker's side.
#include <gtest/gtest.h>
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
        {"127.0.0.255:9", "{\"id\": 7, \"hex\": \"" + kRequest + "\"}", "broadcast address"},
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
    // Still serving: the bridge did not end.
    EXPECT_TRUE(bridge->waitForOutput("bridge: subscribed", 10));
    EXPECT_EQ(countOf(bridge->output(), "bridge: ended"), 0);
}

TEST_F(BridgeTest, FramesReceivedWhileTheBrokerIsAwayArriveInOrderAfterTheReconnect) {
    auto app = subscribe();
    const int bridgePort = mutual::test::freeUdpPort();
    auto bridge = startBridge(bridgePort);
    const std::string to = "127.0.0.1:" + std::to_string(bridgePort);
    ASSERT_EQ(runTool({"send", "--to", to, requestAt(1)}).status, 0);
    ASSERT_TRUE(app->waitForOutput(requestAt(1).substr(0, 24)));

    broker.stop();
    ASSERT_TRUE(bridge->waitForOutput("the connection to the broker at")) << bridge->output();
    constexpr int kAway = 6;
    for (int position = 2; position < 2 + kAway; ++position) {
        ASSERT_EQ(runTool({"send", "--to", to, requestAt(position)}).status, 0);  // acknowledged meanwhile
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the outage itself
    ASSERT_TRUE(broker.start());

    ASSERT_TRUE(bridge->waitForOutput(std::to_string(kAway) + " messages that waited for the broker published", 30000))
        << bridge->output();
    const std::string last = requestAt(1 + kAway).substr(0, 24);
    ASSERT_TRUE(app->waitForOutput(last, 30000)) << app->output();
    const std::string out = app->output();
    std::size_t at = 0;
    for (int position = 1; position < 2 + kAway; ++position) {
        const std::size_t next = out.find(requestAt(position).substr(0, 24), at);
        ASSERT_NE(next, std::string::npos) << "frame " << position << " missing or out of order\n" << out;
        at = next;
    }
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
