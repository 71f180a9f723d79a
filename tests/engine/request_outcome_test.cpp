// Request outcomes and acknowledgement on commit, through the exported class
// as an application uses them: each numbered request ends in exactly one
// delivery that carries its number and the outcome its device saw; under
// acknowledgement on commit a received request is acknowledged only once
// the application commits it, and a resend meanwhile is marked a repeat.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kit/delivery_window.h"
#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "mutual/kiv_mutual.h"
#include "platform/messages.h"

namespace mutual::test {
namespace {

using frames::Bytes;

constexpr UINT kDeliveryMessage = 0x0400 + 72;  // WM_USER + 72

Bytes request(std::uint8_t number) { return frames::kivFrame(12, 0x05, {{1, number}}); }

// A device on a UDP port that answers each request (by its bytes) once it
// has dropped the sends that drop() picks; it tells how often each request
// reached it and whether it answered.
class Device {
public:
    explicit Device(std::function<bool(const Bytes&, int send)> drop) : drop(std::move(drop)) {
        thread = std::thread([this] { run(); });
    }
    ~Device() {
        stop = true;
        thread.join();
    }
    std::uint16_t networkPort() const { return peer.networkPort(); }
    std::map<Bytes, int> sendsSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::map<Bytes, int> answeredAt() {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    }

private:
    void run() {
        while (!stop) {
            auto datagram = peer.receive(50);
            if (!datagram) continue;
            std::lock_guard<std::mutex> lock(mutex);
            const int send = ++seen[datagram->bytes];
            if (answered.count(datagram->bytes) != 0 || drop(datagram->bytes, send)) continue;
            answered[datagram->bytes] = send;
            Bytes response = datagram->bytes;
            response[6] |= 0x80;
            response.back() = CKivMutual::calculateChecksum(response.data());
            peer.sendTo(datagram->fromPort, response);
        }
    }

    UdpPeer peer;
    std::function<bool(const Bytes&, int)> drop;
    std::mutex mutex;
    std::map<Bytes, int> seen;
    std::map<Bytes, int> answered;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Ended {
    MutualDeliveryInfo info;
};

class RequestOutcome : public ::testing::Test {
protected:
    RequestOutcome() {
        EXPECT_TRUE(exchange.start(window.handle(), kDeliveryMessage));
        EXPECT_TRUE(exchange.openUdp(freeUdpPort()));
    }
    // The deliveries that ended a request, in the order they came.
    std::vector<Ended> ended;
    TempDir dir;
    CKivMutual exchange;
    DeliveryWindow window{kDeliveryMessage, [this](CPacket* packet) {
                              MutualDeliveryInfo info{};
                              EXPECT_TRUE(exchange.getDeliveryInfo(packet, &info));
                              if (info.outcome != MUTUAL_OUTCOME_NONE) ended.push_back({info});
                              exchange.recoverPacket(packet);
                          }};

    // Waits until the device has had every send the outcomes count.
    bool seenAll(Device& device) {
        std::uint64_t sent = 0;
        for (const Ended& end : ended) sent += end.info.sends;
        return window.waitUntil([&] {
            std::uint64_t seen = 0;
            for (const auto& entry : device.sendsSeen()) seen += static_cast<std::uint64_t>(entry.second);
            return seen == sent;
        });
    }

    std::vector<std::uint32_t> sendAll(const std::vector<Bytes>& frames, std::uint16_t port, unsigned char retries) {
        std::vector<std::uint32_t> ids;
        for (Bytes frame : frames) {
            std::uint32_t id = 0;
            EXPECT_EQ(exchange.sendRequest(loopbackIp(), port, frame.data(), 12, retries, 0, &id), MUTUAL_SEND_TAKEN);
            ids.push_back(id);
        }
        return ids;
    }
};

// Five requests queued at once to a device that drops the first send of
// each: every one is answered after 2 sends, in queue order, once.
TEST_F(RequestOutcome, QueuedRequestsEndOnceEachInQueueOrderAfterTheSendsTheirDeviceSaw) {
    Device device([](const Bytes&, int send) { return send <= 1; });
    std::vector<Bytes> frames;
    for (std::uint8_t n = 1; n <= 5; ++n) frames.push_back(request(n));
    const std::vector<std::uint32_t> ids = sendAll(frames, device.networkPort(), 3);
    ASSERT_TRUE(window.waitUntil([&] { return ended.size() == 5; }));
    ASSERT_TRUE(seenAll(device));
    const std::map<Bytes, int> seen = device.sendsSeen();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ended[i].info.requestId, ids[i]);
        EXPECT_EQ(ended[i].info.outcome, MUTUAL_OUTCOME_ANSWERED);
        // Answered at the second send; a resend may leave before the answer
        // is in, and is counted on both sides.
        EXPECT_GE(ended[i].info.sends, 2u);
        EXPECT_EQ(ended[i].info.sends, static_cast<std::uint32_t>(seen.at(frames[i])));
    }
    EXPECT_EQ(window.count(1), 0u);
}

// 30 requests through 40 % loss: each ends once, answered exactly when its
// device answered it (after the sends the device saw), else given up after
// all its sends.
TEST_F(RequestOutcome, ThroughLossEachRequestGetsTheOutcomeItsDeviceSaw) {
    std::mt19937 random(20241225);
    std::mutex randomLock;
    Device device([&](const Bytes&, int) {
        std::lock_guard<std::mutex> lock(randomLock);
        return random() % 100 < 40;
    });
    std::vector<Bytes> frames;
    for (std::uint8_t n = 1; n <= 30; ++n) frames.push_back(request(n));
    constexpr unsigned char kRetries = 2;
    const std::vector<std::uint32_t> ids = sendAll(frames, device.networkPort(), kRetries);
    ASSERT_TRUE(window.waitUntil([&] { return ended.size() == 30; }, 30000));
    ASSERT_TRUE(seenAll(device));
    const std::map<Bytes, int> answered = device.answeredAt();
    const std::map<Bytes, int> seen = device.sendsSeen();
    std::set<std::uint32_t> once;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Ended& end = ended[i];
        EXPECT_EQ(end.info.requestId, ids[i]) << "queue order";
        EXPECT_TRUE(once.insert(end.info.requestId).second);
        const auto answer = answered.find(frames[i]);
        if (answer != answered.end()) {
            EXPECT_EQ(end.info.outcome, MUTUAL_OUTCOME_ANSWERED) << i;
            // The sends the device saw; a resend may leave before the answer
            // is in (100 ms apart), so it may have seen more than it answered.
            EXPECT_EQ(end.info.sends, static_cast<std::uint32_t>(seen.at(frames[i]))) << i;
            EXPECT_GE(end.info.sends, static_cast<std::uint32_t>(answer->second)) << i;
        } else {
            EXPECT_EQ(end.info.outcome, MUTUAL_OUTCOME_GIVEN_UP) << i;
            EXPECT_EQ(end.info.sends, kRetries + 1u) << i;
            EXPECT_EQ(seen.at(frames[i]), kRetries + 1) << i;
        }
    }
}

// The device end of the link the request comes in on.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    virtual bool open(CKivMutual& exchange) = 0;
    virtual bool send(const Bytes& frame) = 0;
    // The next frame of 8 bytes (an acknowledgement) within timeoutMs, or none.
    virtual std::optional<Bytes> acknowledgement(int timeoutMs) = 0;
};

class UdpDevice : public DeviceLink {
public:
    bool open(CKivMutual& exchange) override {
        port = freeUdpPort();
        return exchange.openUdp(port);
    }
    bool send(const Bytes& frame) override { return peer.sendTo(port, frame); }
    std::optional<Bytes> acknowledgement(int timeoutMs) override {
        auto datagram = peer.receive(timeoutMs);
        if (!datagram) return std::nullopt;
        return datagram->bytes;
    }

private:
    UdpPeer peer;
    std::uint16_t port = 0;
};

class SerialDevice : public DeviceLink {
public:
    bool open(CKivMutual& exchange) override { return line.ok() && exchange.openSerial(line.comNumber(), 9600); }
    bool send(const Bytes& frame) override { return line.write(frame); }
    std::optional<Bytes> acknowledgement(int timeoutMs) override {
        Bytes ack = line.readExactly(8, timeoutMs);
        if (ack.size() != 8) return std::nullopt;
        return ack;
    }

private:
    pty::PtyPair line;
};

enum class Link { udp, serial };

class AckOnCommit : public ::testing::TestWithParam<Link> {};

// Acknowledgement on commit: none before the commit, one after; a resend
// that arrives while the first copy awaits commit is delivered as a repeat.
TEST_P(AckOnCommit, TheRequestIsAcknowledgedOnlyWhenCommittedAndAResendIsARepeat) {
    TempDir dir;
    CKivMutual exchange;
    std::vector<CPacket*> held;
    DeliveryWindow window(kDeliveryMessage, [&](CPacket* packet) { held.push_back(packet); });
    std::unique_ptr<DeviceLink> device;
    if (GetParam() == Link::udp) {
        device = std::make_unique<UdpDevice>();
    } else {
        device = std::make_unique<SerialDevice>();
    }
    exchange.setAckOnCommit(true);
    ASSERT_TRUE(exchange.start(window.handle(), kDeliveryMessage));
    ASSERT_TRUE(device->open(exchange));
    const Bytes event = frames::kivFrame(12, 0x05, {{1, 9}});

    ASSERT_TRUE(device->send(event));
    ASSERT_TRUE(window.waitUntil([&] { return held.size() == 1; }));
    EXPECT_FALSE(device->acknowledgement(300)) << "acknowledged before the commit";
    ASSERT_TRUE(device->send(event));  // the device resends
    ASSERT_TRUE(window.waitUntil([&] { return held.size() == 2; }));

    MutualDeliveryInfo first{}, repeat{};
    ASSERT_TRUE(exchange.getDeliveryInfo(held[0], &first));
    ASSERT_TRUE(exchange.getDeliveryInfo(held[1], &repeat));
    EXPECT_EQ(first.awaitingCommit, 1);
    EXPECT_EQ(first.repeat, 0);
    EXPECT_EQ(repeat.awaitingCommit, 1);
    EXPECT_EQ(repeat.repeat, 1);
    EXPECT_EQ(exchange.getCounters().deliveriesAwaitingCommit, 2u);

    ASSERT_TRUE(exchange.commitPacket(held[0]));
    const std::optional<Bytes> ack = device->acknowledgement(5000);
    ASSERT_TRUE(ack.has_value()) << "no acknowledgement after the commit";
    EXPECT_EQ((*ack)[6], 0x85);
    EXPECT_FALSE(device->acknowledgement(300)) << "more than one acknowledgement for one commit";
    EXPECT_FALSE(exchange.commitPacket(held[0])) << "committed twice";
    ASSERT_TRUE(exchange.commitPacket(held[1]));
    EXPECT_TRUE(device->acknowledgement(5000).has_value());

    const MutualCounters counters = exchange.getCounters();
    EXPECT_EQ(counters.acksOnCommit, 2u);
    EXPECT_EQ(counters.repeatsAwaitingCommit, 1u);
    EXPECT_EQ(counters.deliveriesAwaitingCommit, 0u);
    EXPECT_EQ(counters.packetsOut, 0u);
    exchange.close();
}

INSTANTIATE_TEST_SUITE_P(Links, AckOnCommit, ::testing::Values(Link::udp, Link::serial),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return info.param == Link::udp ? std::string("Udp") : std::string("Serial");
                         });

}  // namespace
}  // namespace mutual::test
