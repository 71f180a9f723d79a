// Calls an application should not make, made anyway: they never corrupt the
// engine, crash or hang, and what they refused is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kit/delivery_window.h"
#include "kit/frames.h"
#include "kit/reliability.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "mutual/kiv_mutual.h"
#include "kit/kiv_engine.h"

namespace mutual {
namespace {

constexpr UINT kMessage = WM_USER + 95;

// start and close from eight threads at once, in random order: afterwards
// one state holds (running or not, and one engine thread at most), and the
// engine still works.
TEST(Misuse, StartAndCloseFromEightThreadsAtOnceLeaveOneState) {
    test::TempDir dir;
    KivEngine engine;
    test::DeliveryWindow window(kMessage, [&](CPacket* packet) { engine.recoverPacket(packet); });
    // One cycle first, so that threads the runtime starts lazily (the
    // sanitizers' own) are there before the count.
    ASSERT_TRUE(engine.start(window.handle(), kMessage));
    engine.close();
    engine.waitThread();
    const int threadsBefore = test::liveThreads();
    const int rounds = test::shortOrSoak(40, 2000);
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < rounds; ++i) {
                if (random() % 2 == 0) {
                    engine.start(window.handle(), kMessage);
                } else {
                    engine.close();
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();

    engine.close();
    engine.waitThread();
    EXPECT_FALSE(engine.isStart());
    if (threadsBefore > 0) {
        EXPECT_EQ(test::liveThreads(), threadsBefore);
    }

    // It starts again and exchanges as before.
    ASSERT_TRUE(engine.start(window.handle(), kMessage));
    if (threadsBefore > 0) {
        EXPECT_EQ(test::liveThreads(), threadsBefore + 1);
    }
    const std::uint16_t port = test::freeUdpPort();
    ASSERT_TRUE(engine.openUdp(port));
    test::UdpPeer device;
    const frames::Bytes frame = frames::kivFrame(8, 0x1C);
    engine.sendRsp(test::loopbackIp(), device.networkPort(), frame.data(), 8);
    const auto sent = device.receive(waiting::kWaitMs);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, frame);
    engine.close();
    engine.waitThread();
    window.drain();
    EXPECT_EQ(engine.pool.outstanding(), 0u);
}

// Packets handed back to the wrong object, twice, or made by nobody's pool:
// each goes home or is refused and counted, and nothing is freed twice.
TEST(Misuse, PacketsReturnedToTheWrongEngineTwiceOrFromNowhere) {
    test::TempDir dir;
    KivEngine first;
    KivEngine second;
    HWND window = createMessageWindow();
    ASSERT_TRUE(first.start(window, kMessage));
    const std::uint16_t port = test::freeUdpPort();
    ASSERT_TRUE(first.openUdp(port));
    test::UdpPeer device;
    ASSERT_TRUE(device.sendTo(port, frames::kivFrame(8, 0x1C)));
    ASSERT_TRUE(device.sendTo(port, frames::kivFrame(8, 0x1C)));
    std::vector<CPacket*> delivered;
    Message message{};
    while (delivered.size() < 2 && getMessage(window, &message, waiting::kWaitMs)) {
        delivered.push_back(reinterpret_cast<CPacket*>(message.lParam));
    }
    ASSERT_EQ(delivered.size(), 2u);
    ASSERT_EQ(first.pool.outstanding(), 2u);

    second.recoverPacket(delivered[0]);  // another engine's packet goes home
    EXPECT_EQ(first.pool.outstanding(), 1u);
    first.recoverPacket(delivered[1]);
    first.recoverPacket(delivered[1]);  // twice
    EXPECT_EQ(first.pool.outstanding(), 0u);
    EXPECT_EQ(first.getCounters().packetsRefused, 1u);

    CPacket stranger(16);  // made by no pool
    first.recoverPacket(&stranger);
    EXPECT_EQ(first.getCounters().packetsRefused + second.getCounters().packetsRefused, 2u);
    EXPECT_EQ(first.pool.outstanding(), 0u);
    EXPECT_EQ(second.pool.outstanding(), 0u);
    first.close();
    first.waitThread();
    destroyMessageWindow(window);
}

}  // namespace
}  // namespace mutual
