// An exchange object with several receive workers, from real UDP peers on
// 127.0.0.1: every peer's requests delivered once each and in its order and
// acknowledged from the object's port, the application's requests answered
// by the worker that sent them, one log of whole lines, the setting's
// refusals, and close and destruction while the peers still send.
#include "mutual/kiv_mutual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/delivery_window.h"
#include "kit/frames.h"
#include "kit/gbk.h"
#include "kit/log_lines.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "mutual/message_window.h"
#include "platform/messages.h"
#include "platform/udp_share.h"
#include "protocol/kiv_frame.h"

namespace mutual {
namespace {

using test::UdpPeer;

constexpr UINT kDelivery = WM_USER + 57;
constexpr int kWorkers = 4;
constexpr int kPeers = 24;
constexpr std::uint8_t kRequestCmd = 0x07;
constexpr int kFrameLength = 12;
constexpr int kPeerOffset = 7;  // which peer sent the frame
constexpr int kSeqOffset = 8;   // its number in that peer's sequence

frames::Bytes request(int peer, int seq, std::uint8_t cmd = kRequestCmd) {
    return frames::kivFrame(kFrameLength, cmd,
                            {{kPeerOffset, static_cast<std::uint8_t>(peer)}, {kSeqOffset, static_cast<std::uint8_t>(seq)}});
}

// A started Kiv object with kWorkers workers on a free port, its window,
// and peers enough that every worker serves some of them.
class ReceiveWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::udpShareSupported()) GTEST_SKIP() << "no port sharing on this system";
        std::filesystem::create_directory("kivLog");
        ASSERT_EQ(kiv.setReceiveWorkers(kWorkers), MUTUAL_WORKERS_SET);
        ASSERT_EQ(kiv.getReceiveWorkers(), static_cast<unsigned int>(kWorkers));
        ASSERT_TRUE(kiv.start(window.handle(), kDelivery));
        for (int attempt = 0; attempt < 3 && !kiv.isOpenUdp(); ++attempt) {
            port = test::freeUdpPort();
            kiv.openUdp(port);
        }
        ASSERT_TRUE(kiv.isOpenUdp());
        std::set<int> served;
        for (int p = 0; p < kPeers; ++p) {
            peers.push_back(std::make_unique<UdpPeer>());
            served.insert(platform::udpShareIndex(test::loopbackIp(), peers.back()->networkPort(), kWorkers));
        }
        ASSERT_EQ(served.size(), static_cast<std::size_t>(kWorkers)) << "some worker would serve no peer";
    }
    void TearDown() override {
        kiv.close();
        waiting::waitFor([this] { return !kiv.isStart(); });
        window.drain();
    }
    // The frame lines of the log, without the header and the texts.
    std::vector<std::string> frameLines() {
        std::vector<std::string> lines;
        for (const std::string& text : test::logTexts("kivLog")) {
            if (text.rfind("-----", 0) != 0 && text.find("udp") == std::string::npos && text != "关闭日志") {
                lines.push_back(text);
            }
        }
        return lines;
    }
    static std::string line(bool incoming, const UdpPeer& peer, const frames::Bytes& frame) {
        return test::gbkToUtf8(kiv::logLine(incoming, test::loopbackIp(), peer.networkPort(), frame.data(),
                                            static_cast<int>(frame.size())));
    }

    test::TempDir dir;
    CKivMutual kiv;
    std::vector<MutualDeliveryInfo> answered;
    test::DeliveryWindow window{kDelivery, [this](CPacket* packet) {
                                    MutualDeliveryInfo info{};
                                    if (kiv.getDeliveryInfo(packet, &info) && info.outcome == MUTUAL_OUTCOME_ANSWERED)
                                        answered.push_back(info);
                                    EXPECT_TRUE(kiv.givePacketBack(packet));
                                }};
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<UdpPeer>> peers;
};

// Every peer sends its requests with several unacknowledged at a time, all
// peers at once. Every request
// reaches the application once, each peer's in the order sent, every one
// is acknowledged to its peer from the object's port, and the log has one
// whole line for each frame in and each acknowledgement out.
TEST_F(ReceiveWorkersTest, EveryPeersRequestsArriveOnceInOrderAndAreAcknowledged) {
    constexpr int kEach = 40;
    // Up to kWindow unacknowledged a peer: enough to queue at a worker, too
    // few to overrun the sockets' receive buffers (plain UDP peers never
    // resend what the kernel drops).
    constexpr int kWindow = 8;
    std::vector<std::vector<test::Datagram>> acks(kPeers);
    std::vector<std::thread> senders;
    for (int p = 0; p < kPeers; ++p) {
        senders.emplace_back([this, p, &acks] {
            for (int seq = 0; seq < kEach; ++seq) {
                if (seq >= kWindow) {
                    auto ack = peers[p]->receive(10000);
                    if (!ack) return;
                    acks[p].push_back(*ack);
                }
                peers[p]->sendTo(port, request(p, seq));
            }
            while (acks[p].size() < static_cast<std::size_t>(kEach)) {
                auto ack = peers[p]->receive(10000);
                if (!ack) return;
                acks[p].push_back(*ack);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(window.waitForCount(kPeers * kEach));
    std::map<int, std::vector<int>> order;
    for (const test::Delivery& delivery : window.deliveries()) {
        ASSERT_EQ(delivery.kind, 0u);
        const int p = delivery.bytes[kPeerOffset];
        EXPECT_EQ(delivery.port, peers[p]->networkPort());
        order[p].push_back(delivery.bytes[kSeqOffset]);
    }
    std::vector<std::string> expected;
    for (int p = 0; p < kPeers; ++p) {
        std::vector<int> sent(kEach);
        for (int seq = 0; seq < kEach; ++seq) sent[seq] = seq;
        EXPECT_EQ(order[p], sent) << "peer " << p;
        ASSERT_EQ(acks[p].size(), static_cast<std::size_t>(kEach)) << "peer " << p;
        for (int seq = 0; seq < kEach; ++seq) {
            const test::Datagram* ack = &acks[p][seq];
            EXPECT_EQ(ack->fromPort, port);
            frames::Bytes expectedAck(kFrameLength);
            const frames::Bytes sentFrame = request(p, seq);
            kiv::buildAck(sentFrame.data(), expectedAck.data());
            expectedAck.resize(ack->bytes.size());
            EXPECT_EQ(ack->bytes, expectedAck) << "peer " << p << " ack " << seq;
            expected.push_back(line(true, *peers[p], sentFrame));
            expected.push_back(line(false, *peers[p], ack->bytes));
        }
        EXPECT_FALSE(peers[p]->receive(0).has_value()) << "peer " << p << " got more acknowledgements";
    }
    const MutualCounters counters = kiv.getCounters();
    EXPECT_EQ(counters.udpFramesReceived, static_cast<std::uint64_t>(kPeers * kEach));
    EXPECT_EQ(counters.acksSent, static_cast<std::uint64_t>(kPeers * kEach));
    EXPECT_EQ(counters.packetsOut, 0u);
    EXPECT_EQ(counters.packetsRefused, 0u);
    kiv.close();
    ASSERT_TRUE(waiting::waitFor([this] { return !kiv.isStart(); }));
    std::vector<std::string> logged = frameLines();
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
    const auto texts = test::logTexts("kivLog");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "打开udp成功"), 1) << "one line for the group's opening";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "关闭日志"), 1);
    EXPECT_EQ(texts.back(), "关闭日志");
}

// The application asks every peer; each answer comes in on the socket of the
// worker that serves its peer, and only that worker holds the request: every
// request is answered once, nothing is resent or given up.
TEST_F(ReceiveWorkersTest, EveryRequestIsAnsweredByTheWorkerThatSentIt) {
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        for (int p = 0; p < kPeers; ++p) {
            std::uint32_t id = 0;
            const frames::Bytes frame = request(p, round);
            ASSERT_EQ(kiv.sendRequest(test::loopbackIp(), peers[p]->networkPort(), frame.data(),
                                      static_cast<unsigned short>(frame.size()), 3, 5, &id),
                      MUTUAL_SEND_TAKEN);
        }
        for (int p = 0; p < kPeers; ++p) {
            auto asked = peers[p]->receive(10000);
            ASSERT_TRUE(asked.has_value()) << "peer " << p;
            EXPECT_EQ(asked->fromPort, port);
            EXPECT_EQ(asked->bytes[kPeerOffset], p);
            ASSERT_TRUE(peers[p]->sendTo(port, request(p, round, kRequestCmd | 0x80)));
        }
        ASSERT_TRUE(window.waitUntil([&] { return answered.size() == static_cast<std::size_t>(kPeers * (round + 1)); }));
    }
    const MutualCounters counters = kiv.getCounters();
    EXPECT_EQ(counters.requestsAnswered, static_cast<std::uint64_t>(kPeers * kRounds));
    EXPECT_EQ(counters.requestsResent, 0u);
    EXPECT_EQ(counters.requestsGivenUp, 0u);
    EXPECT_EQ(counters.acksSent, 0u) << "answers are not acknowledged";
}

// The COM port is worker 0's: a request from the line is delivered as the
// serial peer's and acknowledged on the line, a request to ip 0 goes out on
// it, and the opening is logged once.
TEST_F(ReceiveWorkersTest, TheSerialLineIsServedByWorkerZero) {
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(kiv.openSerial(line.comNumber(), 9600));
    ASSERT_TRUE(kiv.isOpenSerial());
    EXPECT_EQ(kiv.getSerialId(), line.comNumber());
    const frames::Bytes fromLine = request(0, 1);
    ASSERT_TRUE(line.write(fromLine));
    ASSERT_TRUE(window.waitForCount(1));
    EXPECT_EQ(window.deliveries()[0].bytes, fromLine);
    EXPECT_EQ(window.deliveries()[0].ip, 0u);
    EXPECT_EQ(window.deliveries()[0].port, line.comNumber());
    frames::Bytes ack(kFrameLength);
    kiv::buildAck(fromLine.data(), ack.data());
    EXPECT_EQ(line.readExactly(8)[6], ack[6]) << "acknowledged on the line";
    const frames::Bytes toLine = request(1, 2);
    ASSERT_EQ(kiv.sendResponse(0, line.comNumber(), toLine.data(), static_cast<unsigned short>(toLine.size())),
              MUTUAL_SEND_TAKEN);
    EXPECT_EQ(line.readExactly(toLine.size()), toLine);
    kiv.close();
    ASSERT_TRUE(waiting::waitFor([this] { return !kiv.isStart(); }));
    const auto texts = test::logTexts("kivLog");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "打开串口成功"), 1);
}

// Close while every peer still sends, and open again: each time the object
// ends, nothing is lost to a worker that is gone (every packet comes home).
TEST_F(ReceiveWorkersTest, CloseWhilePeersSendEndsEveryWorkerAndStartsAgain) {
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (int p = 0; p < kPeers; ++p) {
        senders.emplace_back([this, p, &sending] {
            for (int seq = 0; sending.load(); seq = (seq + 1) % 200) peers[p]->sendTo(port, request(p, seq));
        });
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(window.waitUntil([&] { return window.deliveries().size() > 50u * (cycle + 1); }));
        kiv.close();
        ASSERT_TRUE(waiting::waitFor([this] { return !kiv.isStart(); }));
        EXPECT_FALSE(kiv.isOpenUdp());
        window.drain();
        EXPECT_EQ(kiv.getCounters().packetsOut, 0u);
        ASSERT_TRUE(kiv.start(window.handle(), kDelivery));
        ASSERT_TRUE(kiv.openUdp(port));
    }
    sending = false;
    for (std::thread& sender : senders) sender.join();
}

// The destructor with every worker receiving: the object goes while the
// peers send, and nothing of it is touched afterwards (ASan, TSan).
TEST(ReceiveWorkersTeardown, DestroyedWhilePeersSend) {
    if (!platform::udpShareSupported()) GTEST_SKIP() << "no port sharing on this system";
    test::TempDir dir;
    std::filesystem::create_directory("kivLog");
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int p = 0; p < kPeers; ++p) peers.push_back(std::make_unique<UdpPeer>());
    for (int round = 0; round < 3; ++round) {
        HWND window = createMessageWindow();
        auto kiv = std::make_unique<CKivMutual>();
        ASSERT_EQ(kiv->setReceiveWorkers(kWorkers), MUTUAL_WORKERS_SET);
        ASSERT_TRUE(kiv->start(window, kDelivery));
        std::uint16_t port = 0;
        for (int attempt = 0; attempt < 3 && !kiv->isOpenUdp(); ++attempt) kiv->openUdp(port = test::freeUdpPort());
        ASSERT_TRUE(kiv->isOpenUdp());
        std::atomic<bool> sending{true};
        std::vector<std::thread> senders;
        for (int p = 0; p < kPeers; ++p) {
            senders.emplace_back([&, p] {
                for (int seq = 0; sending.load(); seq = (seq + 1) % 200) peers[p]->sendTo(port, request(p, seq));
            });
        }
        ASSERT_TRUE(waiting::waitFor([&] { return kiv->getCounters().udpFramesReceived > 200; }));
        kiv.reset();
        sending = false;
        for (std::thread& sender : senders) sender.join();
        destroyMessageWindow(window);
    }
}

// What the setting refuses, and that it answers before anything runs.
TEST(ReceiveWorkersSetting, RefusesWhatCannotBeAndWhileRunning) {
    test::TempDir dir;
    std::filesystem::create_directory("kivLog");
    CKivMutual kiv;
    EXPECT_EQ(kiv.setReceiveWorkers(0), MUTUAL_WORKERS_INVALID);
    EXPECT_EQ(kiv.setReceiveWorkers(MUTUAL_MAX_RECEIVE_WORKERS + 1), MUTUAL_WORKERS_INVALID);
    EXPECT_EQ(kiv.setReceiveWorkers(1), MUTUAL_WORKERS_SET);
    EXPECT_EQ(kiv.getReceiveWorkers(), 1u);
    if (!platform::udpShareSupported()) {
        EXPECT_EQ(kiv.setReceiveWorkers(2), MUTUAL_WORKERS_NOT_SUPPORTED);
        EXPECT_EQ(kiv.getReceiveWorkers(), 1u);
        return;
    }
    ASSERT_EQ(kiv.setReceiveWorkers(3), MUTUAL_WORKERS_SET);
    HWND window = createMessageWindow();
    ASSERT_TRUE(kiv.start(window, kDelivery));
    EXPECT_EQ(kiv.setReceiveWorkers(2), MUTUAL_WORKERS_STARTED);
    EXPECT_EQ(kiv.setReceiveWorkers(1), MUTUAL_WORKERS_STARTED);
    EXPECT_EQ(kiv.getReceiveWorkers(), 3u);
    // The workers' sockets must name one port: 0 is refused, and logged so.
    EXPECT_FALSE(kiv.openUdp(0));
    EXPECT_FALSE(kiv.isOpenUdp());
    kiv.close();
    ASSERT_TRUE(waiting::waitFor([&] { return !kiv.isStart(); }));
    EXPECT_EQ(kiv.setReceiveWorkers(1), MUTUAL_WORKERS_SET);
    EXPECT_EQ(kiv.getReceiveWorkers(), 1u);
    destroyMessageWindow(window);
    const auto texts = test::logTexts("kivLog");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "打开udp失败"), 1);
}

}  // namespace
}  // namespace mutual
