// Every send ends once: a send the exchange object takes reaches the wire
// (or its peer's queue) on the caller's thread, and one it refuses is
// answered as refused and counted by its reason. Through the C interface,
// as a host would use it, from several threads; under Wine with the
// platform's real queue limit too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "kit/frames.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "mutual/kiv_mutual.h"
#include "mutual/mutual_c.h"

namespace mutual::test {
namespace {

using frames::Bytes;

constexpr unsigned int kDeliveryMessage = 0x0400 + 71;

MutualCounters countersOf(MutualExchange* exchange) {
    MutualCounters counters{};
    EXPECT_EQ(mutual_exchange_get_counters(exchange, &counters, sizeof counters), MUTUAL_OK);
    return counters;
}

// A Kiv frame that carries a number in bytes 1 to 4.
Bytes numberedFrame(std::uint32_t number, std::uint8_t cmdType) {
    return frames::kivFrame(12, cmdType,
                            {{1, static_cast<std::uint8_t>(number >> 24)},
                             {2, static_cast<std::uint8_t>(number >> 16)},
                             {3, static_cast<std::uint8_t>(number >> 8)},
                             {4, static_cast<std::uint8_t>(number)}});
}

std::uint32_t numberOf(const Bytes& frame) {
    return static_cast<std::uint32_t>(frame[1]) << 24 | static_cast<std::uint32_t>(frame[2]) << 16 |
           static_cast<std::uint32_t>(frame[3]) << 8 | frame[4];
}

struct CHost {
    CHost() {
        EXPECT_EQ(mutual_window_create(&window), MUTUAL_OK);
        EXPECT_EQ(mutual_kiv_create(&exchange), MUTUAL_OK);
    }
    ~CHost() {
        mutual_exchange_destroy(exchange);
        mutual_window_destroy(window);
    }
    // Takes every delivery that comes within timeoutMs of the last one;
    // each packet goes back at once. Answers the given-up requests' numbers
    // with their outcomes.
    std::map<std::uint32_t, int> drainGiveUps(int timeoutMs) {
        std::map<std::uint32_t, int> ended;
        MutualMessage message{};
        while (mutual_window_get(window, &message, timeoutMs) == MUTUAL_OK) {
            if (message.message != kDeliveryMessage) continue;
            auto* packet = reinterpret_cast<MutualPacket*>(message.lParam);
            MutualDeliveryInfo info{};
            EXPECT_EQ(mutual_exchange_get_delivery_info(exchange, packet, &info, sizeof info), MUTUAL_OK);
            if (message.wParam == 1) {
                EXPECT_TRUE(ended.emplace(info.requestId, info.outcome).second) << "ended twice: " << info.requestId;
            }
            EXPECT_EQ(mutual_exchange_recover_packet(exchange, packet), MUTUAL_OK);
        }
        return ended;
    }
    MutualWindow window = nullptr;
    MutualExchange* exchange = nullptr;
};

// 30,000 sends in a burst from 4 threads: half responses to a reading peer,
// half requests to silent peers whose queues are bounded. Every response
// reaches the wire once; every request is queued or answered MUTUAL_BUSY;
// the counters agree with what the callers were told; close gives up every
// queued request, each once, with outcome CLOSED.
TEST(SendBurst, EveryTakenSendGoesOutOnceAndEveryRefusedOneIsAnsweredAndCounted) {
    constexpr int kThreads = 4;
    constexpr int kSendsPerThread = 7500;
    constexpr std::size_t kQueueLimit = 100;
    TempDir dir;
    CHost host;
    ASSERT_EQ(mutual_exchange_set_queue_limit(host.exchange, kQueueLimit), MUTUAL_OK);
    ASSERT_EQ(mutual_exchange_start(host.exchange, host.window, kDeliveryMessage), MUTUAL_OK);
    ASSERT_EQ(mutual_exchange_open_udp(host.exchange, freeUdpPort()), MUTUAL_OK);

    UdpPeer reader;
    std::vector<std::unique_ptr<UdpPeer>> silent;
    for (int t = 0; t < kThreads; ++t) silent.push_back(std::make_unique<UdpPeer>());

    // The reader counts each numbered response it gets.
    std::atomic<bool> sending{true};
    std::vector<std::uint8_t> seen(kThreads * kSendsPerThread, 0);
    std::atomic<std::uint64_t> duplicates{0};
    std::thread readerThread([&] {
        for (;;) {
            auto datagram = reader.receive(sending ? 2000 : 300);
            if (!datagram) {
                if (!sending) return;
                continue;
            }
            const std::uint32_t number = numberOf(datagram->bytes);
            if (number < seen.size() && seen[number]++ != 0) ++duplicates;
        }
    });

    std::atomic<std::uint64_t> responsesTaken{0}, requestsTaken{0}, requestsBusy{0}, otherAnswers{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kSendsPerThread; ++i) {
                const auto number = static_cast<std::uint32_t>(t * kSendsPerThread + i);
                if (i % 2 == 0) {
                    const Bytes frame = numberedFrame(number, 0x85);
                    const int status = mutual_exchange_send_rsp(host.exchange, loopbackIp(), reader.networkPort(),
                                                                frame.data(), 12);
                    ++(status == MUTUAL_OK ? responsesTaken : otherAnswers);
                } else {
                    const Bytes frame = numberedFrame(number, 0x05);
                    std::uint32_t id = 0;
                    const int status = mutual_exchange_send_request(host.exchange, loopbackIp(),
                                                                    silent[t]->networkPort(), frame.data(), 12, 3,
                                                                    25, &id);
                    if (status == MUTUAL_OK && id != 0) {
                        ++requestsTaken;
                    } else if (status == MUTUAL_BUSY && id == 0) {
                        ++requestsBusy;
                    } else {
                        ++otherAnswers;
                    }
                }
            }
        });
    }
    for (std::thread& sender : senders) sender.join();

    const MutualCounters during = countersOf(host.exchange);
    EXPECT_EQ(otherAnswers.load(), 0u);
    EXPECT_EQ(responsesTaken.load(), kThreads * kSendsPerThread / 2u);
    EXPECT_EQ(requestsTaken.load(), kThreads * kQueueLimit);
    EXPECT_EQ(requestsBusy.load(), kThreads * (kSendsPerThread / 2 - kQueueLimit));
    EXPECT_EQ(during.sendsRefusedQueueFull, requestsBusy.load());
    EXPECT_EQ(during.requestsQueued, requestsTaken.load());
    // On the wire: every response once, and the head request of each queue.
    EXPECT_EQ(during.udpFramesSent + during.udpSendFailures, responsesTaken.load() + kThreads);
    EXPECT_EQ(during.udpSendFailures, 0u);

    sending = false;
    readerThread.join();
    EXPECT_EQ(duplicates.load(), 0u) << "a response went out twice";

    ASSERT_EQ(mutual_exchange_close(host.exchange), MUTUAL_OK);
    const std::map<std::uint32_t, int> ended = host.drainGiveUps(1000);
    EXPECT_EQ(ended.size(), requestsTaken.load()) << "every queued request is given up at close, once";
    for (const auto& [id, outcome] : ended) EXPECT_EQ(outcome, MUTUAL_OUTCOME_CLOSED) << id;
    const MutualCounters after = countersOf(host.exchange);
    EXPECT_EQ(after.requestsClosed, requestsTaken.load());
    EXPECT_EQ(after.packetsOut, 0u);
}

// 1,000 rounds of start, send, close, send from several threads: a send
// that was taken is a request that ends once (given up at close, outcome
// CLOSED); after close returns, every send answers MUTUAL_NOT_STARTED.
TEST(SendBurst, CloseEndsWhatItHoldsAndEverySendAfterItIsRefused) {
    constexpr int kRounds = 1000;
    constexpr int kThreads = 3;
    TempDir dir;
    CHost host;
    UdpPeer silent;
    ASSERT_EQ(mutual_exchange_start(host.exchange, host.window, kDeliveryMessage), MUTUAL_OK);
    ASSERT_EQ(mutual_exchange_open_udp(host.exchange, freeUdpPort()), MUTUAL_OK);
    std::set<std::uint32_t> taken;
    std::uint64_t lateTaken = 0, lateRefused = 0, closedGivenUp = 0, wrongOutcome = 0;
    std::atomic<std::uint64_t> refusedWhileClosing{0}, otherAnswers{0};
    const Bytes frame = numberedFrame(1, 0x05);
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0) {
            ASSERT_EQ(mutual_exchange_start(host.exchange, host.window, kDeliveryMessage), MUTUAL_OK);
        }
        std::atomic<bool> closed{false};
        std::vector<std::vector<std::uint32_t>> ids(kThreads);
        std::vector<int> afterClose(kThreads, MUTUAL_OK);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Before, during and after the close on the main thread.
                while (!closed) {
                    std::uint32_t id = 0;
                    const int status = mutual_exchange_send_request(host.exchange, loopbackIp(),
                                                                    silent.networkPort(), frame.data(), 12, 5, 25,
                                                                    &id);
                    if (status == MUTUAL_OK) {
                        ids[t].push_back(id);
                    } else {
                        ++(status == MUTUAL_NOT_STARTED ? refusedWhileClosing : otherAnswers);
                    }
                    if (ids[t].size() > 3) std::this_thread::yield();
                }
                afterClose[t] = mutual_exchange_send_req(host.exchange, loopbackIp(), silent.networkPort(),
                                                         frame.data(), 12, 5, 25);
            });
        }
        std::this_thread::yield();
        ASSERT_EQ(mutual_exchange_close(host.exchange), MUTUAL_OK);
        closed = true;
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) {
            ++(afterClose[t] == MUTUAL_NOT_STARTED ? lateRefused : lateTaken);
            for (std::uint32_t id : ids[t]) EXPECT_TRUE(taken.insert(id).second) << "number given twice: " << id;
        }
        for (const auto& [id, outcome] : host.drainGiveUps(0)) {
            ++closedGivenUp;
            if (outcome != MUTUAL_OUTCOME_CLOSED || taken.count(id) == 0) ++wrongOutcome;
        }
    }
    // Give-ups still on their way from the last rounds.
    for (const auto& [id, outcome] : host.drainGiveUps(200)) {
        ++closedGivenUp;
        if (outcome != MUTUAL_OUTCOME_CLOSED || taken.count(id) == 0) ++wrongOutcome;
    }
    EXPECT_EQ(lateTaken, 0u) << "a send after close was taken";
    EXPECT_EQ(lateRefused, static_cast<std::uint64_t>(kRounds) * kThreads);
    EXPECT_EQ(closedGivenUp, taken.size()) << "every taken request ends once";
    EXPECT_EQ(wrongOutcome, 0u);
    const MutualCounters counters = countersOf(host.exchange);
    EXPECT_EQ(counters.requestsClosed, taken.size());
    EXPECT_EQ(otherAnswers.load(), 0u);
    EXPECT_EQ(counters.sendsRefusedNotStarted, lateRefused + refusedWhileClosing.load());
    EXPECT_EQ(counters.packetsOut, 0u);
}

// The reasons a send is refused, each answered and counted apart, and the
// numbers that would wrap: nothing is sent, nothing is kept.
TEST(SendRefusals, EachReasonIsAnsweredAndCountedApart) {
    TempDir dir;
    CHost host;
    UdpPeer peer;
    const Bytes frame = numberedFrame(7, 0x05);
    const Bytes longest(1023, 0x11);
    const Bytes tooLong(1024, 0x11);
    EXPECT_EQ(mutual_exchange_send_req(host.exchange, loopbackIp(), peer.networkPort(), frame.data(), 12, 1, 1),
              MUTUAL_NOT_STARTED);
    EXPECT_EQ(mutual_exchange_send_rsp(host.exchange, loopbackIp(), peer.networkPort(), frame.data(), 12),
              MUTUAL_NOT_STARTED);
    ASSERT_EQ(mutual_exchange_set_queue_limit(host.exchange, 1), MUTUAL_OK);
    ASSERT_EQ(mutual_exchange_start(host.exchange, host.window, kDeliveryMessage), MUTUAL_OK);
    ASSERT_EQ(mutual_exchange_open_udp(host.exchange, freeUdpPort()), MUTUAL_OK);

    struct Case {
        const char* what;
        const unsigned char* data;
        std::uint16_t length;
        std::uint8_t retries;
        int status;
    };
    const Case cases[] = {
        {"null data", nullptr, 12, 1, MUTUAL_INVALID_ARGUMENT},
        {"1024 bytes", tooLong.data(), 1024, 1, MUTUAL_INVALID_ARGUMENT},
        {"1023 bytes", longest.data(), 1023, 0, MUTUAL_OK},
        {"the first request", frame.data(), 12, 1, MUTUAL_OK},
        {"past the queue limit", frame.data(), 12, 1, MUTUAL_BUSY},
        {"retries 0 queues nothing", frame.data(), 12, 0, MUTUAL_OK},
    };
    for (const Case& c : cases) {
        std::uint32_t id = 99;
        EXPECT_EQ(mutual_exchange_send_request(host.exchange, loopbackIp(), peer.networkPort(), c.data, c.length,
                                               c.retries, 25, &id),
                  c.status)
            << c.what;
        EXPECT_EQ(id != 0, c.status == MUTUAL_OK && c.retries > 0) << c.what;
    }
    MutualCounters counters = countersOf(host.exchange);
    EXPECT_EQ(counters.sendsRefusedNotStarted, 2u);
    EXPECT_EQ(counters.sendsRefused, 1u);  // null data
    EXPECT_EQ(counters.sendsRefusedTooLong, 1u);
    EXPECT_EQ(counters.sendsRefusedQueueFull, 1u);
    EXPECT_EQ(counters.requestsQueued, 1u);

    // Numbers out of range are refused, never cut to their low bits.
    for (unsigned int comNumber : {0u, 256u, 257u, 0x10001u}) {
        EXPECT_EQ(mutual_exchange_open_serial(host.exchange, comNumber, 9600), MUTUAL_INVALID_ARGUMENT) << comNumber;
    }
    CKivMutual object;
    EXPECT_FALSE(object.openSerial(257, 9600));
    EXPECT_FALSE(object.isOpenSerial());
    EXPECT_EQ(object.getSerialId(), 0) << "no COM port was tried";
}

}  // namespace
}  // namespace mutual::test
