// Calls an application should not make, made anyway: they never corrupt the
// engine, crash or hang, and what they refused is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "helpers/delivery_window.h"
#include "helpers/frames.h"
#include "helpers/reliability.h"
#include "helpers/temp_dir.h"
#include "helpers/udp_peer.h"
#include "helpers/wait.h"
#include "mutual/kiv_mutual.h"
#include "protocol/kiv_engine.h"

namespace mutual {
namespace {

constexpr UINT kMessage = WM_USER + 95;

// start and close from eight threads at once, in random order: afterwards
// one state holds (running or not, and one engine thread at most), and the
// engine still works.
TEST(Misuse, StartAndCloseFromEightThreadsAtOnceLeaveOneState) {
    test::TempDir dir;
    CKivEngine engine;
    test::DeliveryWindow window(kMessage, [&](CPacket* packet) { engine.recoverPacket(packet); });
    // A first thread makes a sanitizer start its own background thread now,
    // not in the middle of the count.
    std::thread([] {}).join();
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

}  // namespace
}  // namespace mutual
