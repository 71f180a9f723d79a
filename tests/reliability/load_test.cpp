// Sixteen application threads send requests through a lossy relay to a
// hundred device peers. Every request ends exactly once, answered or given up
// (delivered with wParam 1), and every packet comes back to its pool.
//
// Short form: a few thousand requests. MUTUAL_SOAK=1: 16 x 100,000.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "kit/frames.h"
#include "kit/lossy_relay.h"
#include "kit/reliability.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "kit/kiv_engine.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kHostMessage = WM_USER + 70;
constexpr UINT kDeviceMessage = WM_USER + 71;
constexpr int kSenders = 16;
constexpr int kPeers = 100;
// Requests a sender keeps unfinished at most, so that the engine's queue of
// posted messages (10,000) never overflows and refuses one.
constexpr std::uint32_t kSenderWindow = 32;
constexpr unsigned char kRetries = 3;
constexpr unsigned char kInterval = 0;  // resent on every 100 ms tick
constexpr std::uint8_t kCommands[] = {0x05, 0x06, 0x07, 0x0F};
constexpr int kRequestLength = 12;
constexpr unsigned char kResponseBit = 0x80;

// A request: the sender in byte 1 and the id in bytes 2 to 5, which the
// device's acknowledgement carries back; the command type varies with the id.
Bytes requestFrame(std::uint32_t id, int sender) {
    const std::uint8_t command = kCommands[id % std::size(kCommands)];
    return frames::kivFrame(kRequestLength, command,
                            {{1, static_cast<std::uint8_t>(sender)},
                             {2, static_cast<std::uint8_t>(id >> 24)},
                             {3, static_cast<std::uint8_t>(id >> 16)},
                             {4, static_cast<std::uint8_t>(id >> 8)},
                             {5, static_cast<std::uint8_t>(id)},
                             {7, 1},
                             {8, 2}});
}

std::uint32_t idOf(const std::uint8_t* frame) {
    return static_cast<std::uint32_t>(frame[2]) << 24 | static_cast<std::uint32_t>(frame[3]) << 16 |
           static_cast<std::uint32_t>(frame[4]) << 8 | frame[5];
}

// How each request ended, counted per id, from whichever thread saw it.
class Ledger {
public:
    Ledger(std::uint32_t perSender) : perSender(perSender), answers(total()), giveUps(total()), endedBy(kSenders) {}

    std::uint32_t total() const { return perSender * kSenders; }

    // A request packet, answered (back through the engine) or given up.
    void record(const CPacket& packet, bool givenUp) {
        const std::uint32_t id = packet.length == kRequestLength ? idOf(packet.data) : total();
        if (id >= total() || Bytes(packet.data, packet.data + packet.length) != requestFrame(id, senderOf(id))) {
            ++corrupted;
            return;
        }
        ++(givenUp ? giveUps : answers)[id];
        ++(givenUp ? givenUpCount : answeredCount);
        ++endedBy[senderOf(id)];
    }

    int senderOf(std::uint32_t id) const { return static_cast<int>(id / perSender); }
    std::uint32_t endedOf(int sender) const { return endedBy[sender]; }
    std::uint32_t ended() const { return answeredCount + givenUpCount; }

    // Ids that did not end exactly once.
    std::uint32_t notEndedOnce() const {
        std::uint32_t wrong = 0;
        for (std::uint32_t id = 0; id < total(); ++id) {
            wrong += answers[id] + giveUps[id] != 1 ? 1 : 0;
        }
        return wrong;
    }

    const std::uint32_t perSender;
    std::vector<std::atomic<std::uint8_t>> answers;
    std::vector<std::atomic<std::uint8_t>> giveUps;
    std::vector<std::atomic<std::uint32_t>> endedBy;
    std::atomic<std::uint32_t> answeredCount{0};
    std::atomic<std::uint32_t> givenUpCount{0};
    std::atomic<std::uint32_t> corrupted{0};
};

// The host: a request packet that comes back to the pool through the engine
// has been answered. A given-up one is handed back with its retries cleared,
// so that it is not counted twice.
class LedgerEngine : public KivEngine {
public:
    explicit LedgerEngine(Ledger& ledger) : ledger(ledger) {}
    ~LedgerEngine() override { shutdown(); }

    void releasePacket(CPacket* packet) override {
        if (packet->retries != 0) {
            ledger.record(*packet, false);
        }
        KivEngine::releasePacket(packet);
    }

private:
    Ledger& ledger;
};

bool isAckOfARequest(const CPacket& packet, std::uint32_t total) {
    if (packet.length != kiv::kAckLength || packet.data[0] != kiv::kAckLength ||
        kiv::checksum(packet.data) != packet.data[kiv::kAckLength - 1] || idOf(packet.data) >= total) {
        return false;
    }
    const std::uint8_t command = packet.data[kiv::kCmdTypeOffset];
    for (std::uint8_t request : kCommands) {
        if (command == (request | kResponseBit)) {
            return true;
        }
    }
    return false;
}

TEST(LoadThroughALossyRelay, EveryRequestEndsExactlyOnceAndEveryPacketComesHome) {
    const std::uint32_t perSender = test::shortOrSoak<std::uint32_t>(200, 100000);
    const int finishSeconds = test::shortOrSoak(180, 7200);
    test::TempDir dir;
    // The long form writes no log (gigabytes): its folders are not made.
    if (!test::soakRun()) {
        std::filesystem::create_directory("hostLog");
        std::filesystem::create_directory("deviceLog");
    }

    Ledger ledger(perSender);
    LedgerEngine host(ledger);
    KivEngine device;
    std::atomic<std::uint64_t> acks{0}, requestsAtDevice{0}, strangers{0};

    test::DrainedWindow hostWindow([&](const Message& message) {
        auto* packet = reinterpret_cast<CPacket*>(message.lParam);
        if (message.message != kHostMessage || packet == nullptr) {
            ++strangers;
            return;
        }
        if (message.wParam == 1) {
            ledger.record(*packet, true);
            packet->retries = 0;
        } else if (isAckOfARequest(*packet, ledger.total())) {
            ++acks;
        } else {
            ++strangers;
        }
        host.recoverPacket(packet);
    });
    test::DrainedWindow deviceWindow([&](const Message& message) {
        ++requestsAtDevice;
        device.recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
    });
    ASSERT_TRUE(hostWindow.ok() && deviceWindow.ok());

    host.setLogFolder("hostLog");
    device.setLogFolder("deviceLog");
    ASSERT_TRUE(host.start(hostWindow.handle(), kHostMessage));
    ASSERT_TRUE(device.start(deviceWindow.handle(), kDeviceMessage));
    const std::uint16_t devicePort = test::freeUdpPort();
    ASSERT_TRUE(device.openUdp(devicePort));
    ASSERT_TRUE(host.openUdp(test::freeUdpPort()));

    test::LossyRelayOptions lossy;
    lossy.dropShare = 0.10;
    lossy.duplicateShare = 0.05;
    lossy.reorderShare = 0.05;
    lossy.seed = 20240601;
    test::LossyRelay relay(std::vector<std::uint16_t>(kPeers, devicePort), lossy);
    if (!relay.ok()) {
        GTEST_SKIP() << "the lossy relay needs the POSIX socket calls";
    }

    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + std::chrono::seconds(finishSeconds);
    std::atomic<int> stalledSenders{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            for (std::uint32_t k = 0; k < perSender; ++k) {
                while (k - ledger.endedOf(sender) >= kSenderWindow) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ++stalledSenders;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                const std::uint32_t id = static_cast<std::uint32_t>(sender) * perSender + k;
                const std::uint16_t peer = relay.linkPort((id * 37 + static_cast<std::uint32_t>(sender)) % kPeers);
                Bytes frame = requestFrame(id, sender);
                host.sendReq(test::loopbackIp(), frames::networkPort(peer), frame.data(), kRequestLength, kRetries,
                             kInterval);
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    const bool allEnded = waiting::waitFor([&] { return ledger.ended() >= ledger.total(); }, finishSeconds * 1000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    host.close();
    host.waitThread();
    device.close();
    device.waitThread();
    hostWindow.stop();
    deviceWindow.stop();

    EXPECT_EQ(stalledSenders.load(), 0);
    EXPECT_TRUE(allEnded) << ledger.ended() << " of " << ledger.total() << " requests ended";
    EXPECT_EQ(ledger.corrupted.load(), 0u);
    EXPECT_EQ(ledger.notEndedOnce(), 0u);
    EXPECT_EQ(strangers.load(), 0u);
    EXPECT_EQ(host.pendingRequests(), 0u);
    EXPECT_EQ(host.pool.outstanding(), 0u);
    EXPECT_EQ(device.pool.outstanding(), 0u);
    // Through 10 % loss each way and three resends, few requests are given up.
    EXPECT_LT(ledger.givenUpCount.load(), ledger.total() / 20);

    const test::LossyRelayCounts relayed = relay.counts();
    EXPECT_GT(relayed.dropped, 0u);
    EXPECT_GT(relayed.duplicated, 0u);
    EXPECT_GT(relayed.reordered, 0u);
    std::printf(
        "requests %u: answered %u, given up %u; acknowledgements delivered %llu; requests at the device %llu\n"
        "relay: received %llu, dropped %llu, duplicated %llu, reordered %llu, sent %llu; %.1f s\n",
        ledger.total(), ledger.answeredCount.load(), ledger.givenUpCount.load(),
        static_cast<unsigned long long>(acks.load()), static_cast<unsigned long long>(requestsAtDevice.load()),
        static_cast<unsigned long long>(relayed.received), static_cast<unsigned long long>(relayed.dropped),
        static_cast<unsigned long long>(relayed.duplicated), static_cast<unsigned long long>(relayed.reordered),
        static_cast<unsigned long long>(relayed.sent), seconds);
}

}  // namespace
}  // namespace mutual
