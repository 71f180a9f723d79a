// Message windows (platform/window.h, and the public calls of
// mutual/message_window.h over it; on POSIX the queue is
// platform/posix/message_queue.cpp): FIFO posts from many threads, the bound,
// destroyed and unknown windows, waiting with a time-out, timers, socket
// notifications and the end of a window loop.
#include "mutual/message_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "kit/wine.h"
#include "platform/udp.h"
#include "platform/window.h"

namespace {

using mutual::Message;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;
constexpr std::size_t kCapacity = 10000;
constexpr UINT kUserMessage = WM_USER + 7;
constexpr UINT kSocketMessage = 3025;

class MessageWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(window, nullptr); }
    void TearDown() override { mutual::destroyMessageWindow(window); }

    HWND window = mutual::createMessageWindow();
};

TEST_F(MessageWindow, PostsFromManyThreadsArriveInOrderPerPosterAndNoneIsLost) {
    constexpr int kPosters = 8;
    constexpr int kPerPoster = 5000;  // more than the queue holds, so posters meet a full queue
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
        posters.emplace_back([this, poster] {
            for (int sequence = 0; sequence < kPerPoster;) {
                if (mutual::postMessage(window, kUserMessage, static_cast<WPARAM>(poster), sequence)) {
                    ++sequence;
                } else {
                    std::this_thread::yield();  // full: the consumer catches up
                }
            }
        });
    }
    std::vector<LPARAM> nextExpected(kPosters, 0);
    Message message{};
    for (int received = 0; received < kPosters * kPerPoster; ++received) {
        ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs)) << "after " << received;
        ASSERT_EQ(message.message, kUserMessage);
        ASSERT_LT(message.wParam, static_cast<WPARAM>(kPosters));
        ASSERT_EQ(message.lParam, nextExpected[message.wParam]) << "poster " << message.wParam;
        ++nextExpected[message.wParam];
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    EXPECT_FALSE(mutual::getMessage(window, &message, 0));
}

TEST_F(MessageWindow, FullQueueRefusesThePostUntilAnEntryIsTaken) {
    MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
    for (std::size_t i = 0; i < kCapacity; ++i) {
        ASSERT_TRUE(mutual::postMessage(window, kUserMessage, i, 0)) << i;
    }
    EXPECT_FALSE(mutual::postMessage(window, kUserMessage, kCapacity, 0));
    // WM_DESTROY is an ordinary message to an application window: no room either.
    EXPECT_FALSE(mutual::postMessage(window, WM_DESTROY, 0, 0));

    Message message{};
    ASSERT_TRUE(mutual::getMessage(window, &message, 0));
    EXPECT_EQ(message.wParam, 0u);
    EXPECT_TRUE(mutual::postMessage(window, kUserMessage, kCapacity, 0));
    EXPECT_FALSE(mutual::postMessage(window, kUserMessage, kCapacity + 1, 0));
    for (std::size_t i = 1; i <= kCapacity; ++i) {
        ASSERT_TRUE(mutual::getMessage(window, &message, 0));
        ASSERT_EQ(message.wParam, i);
    }
}

TEST(MessageWindowHandles, DestroyedAndUnknownWindowsRefuseEverything) {
    HWND destroyed = mutual::createMessageWindow();
    ASSERT_NE(destroyed, nullptr);
    ASSERT_TRUE(mutual::postMessage(destroyed, kUserMessage, 1, 2));
    mutual::destroyMessageWindow(destroyed);

    HWND madeUp = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x7654321));
    for (HWND window : {destroyed, static_cast<HWND>(nullptr), madeUp}) {
        Message message{};
        EXPECT_FALSE(mutual::postMessage(window, kUserMessage, 0, 0));
        EXPECT_FALSE(mutual::getMessage(window, &message, 0));
        EXPECT_FALSE(mutual::platform::setWindowTimer(window, 1, 10));
        mutual::destroyMessageWindow(window);  // a second destroy is harmless
    }
    HWND fresh = mutual::createMessageWindow();
    EXPECT_NE(fresh, destroyed) << "handles are never reused";
    mutual::destroyMessageWindow(fresh);
}

// Posters keep posting to whichever window was made last while windows are
// made and destroyed under them (a destroyed window's place is reused by the
// next): a post to a destroyed window fails, and never reaches the window
// made after it. Under the sanitizers a post that touched a destroyed
// window's memory fails the run.
TEST(MessageWindowHandles, PostsRacingDestroyNeverReachALaterWindow) {
    constexpr int kWindows = 200;
    std::atomic<HWND> current{nullptr};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            while (!stopping.load()) {
                const HWND target = current.load();
                mutual::postMessage(target, kUserMessage, reinterpret_cast<WPARAM>(target), 0);
            }
        });
    }
    int foreign = 0;
    for (int round = 0; round < kWindows; ++round) {
        HWND window = mutual::createMessageWindow();
        ASSERT_NE(window, nullptr);
        current = window;
        Message message{};
        for (int taken = 0; taken < 20 && mutual::getMessage(window, &message, kWaitMs); ++taken) {
            if (message.wParam != reinterpret_cast<WPARAM>(window)) ++foreign;
        }
        mutual::destroyMessageWindow(window);
    }
    stopping = true;
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(foreign, 0) << "posts to a destroyed window reached a later one";
}

TEST(MessageWindowHandles, DestroyEndsAWaitOnAnotherThread) {
    HWND window = mutual::createMessageWindow();
    std::atomic<bool> waiting{false};
    std::atomic<bool> answer{true};
    std::thread waiter([&] {
        Message message{};
        waiting = true;
        answer = mutual::getMessage(window, &message, -1);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    mutual::destroyMessageWindow(window);
    waiter.join();  // hangs here if the wait were not ended
    EXPECT_FALSE(answer);
}

TEST_F(MessageWindow, GetMessageTimesOutOrWakesOnAPost) {
    Message message{};
    EXPECT_FALSE(mutual::getMessage(window, &message, 0));

    const auto before = Clock::now();
    EXPECT_FALSE(mutual::getMessage(window, &message, 60));
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(60));

    std::thread poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mutual::postMessage(window, kUserMessage, 42, -42);
    });
    ASSERT_TRUE(mutual::getMessage(window, &message, -1));
    poster.join();
    EXPECT_EQ(message.message, kUserMessage);
    EXPECT_EQ(message.wParam, 42u);
    EXPECT_EQ(message.lParam, -42);
    EXPECT_FALSE(mutual::getMessage(nullptr, nullptr, 0));
    EXPECT_FALSE(mutual::getMessage(window, nullptr, 0));
}

// getMessages takes what is queued up to its capacity, in order, waits only
// for the first, and answers 0 where getMessage answers false.
TEST_F(MessageWindow, GetMessagesTakesWhatIsQueuedInOrderUpToTheCapacity) {
    for (WPARAM i = 1; i <= 5; ++i) ASSERT_TRUE(mutual::postMessage(window, kUserMessage, i, 0));
    Message taken[10]{};
    ASSERT_EQ(mutual::getMessages(window, taken, 3, 0), 3u);
    ASSERT_EQ(mutual::getMessages(window, taken + 3, 10, 0), 2u);
    for (WPARAM i = 0; i < 5; ++i) EXPECT_EQ(taken[i].wParam, i + 1);
    EXPECT_EQ(mutual::getMessages(window, taken, 10, 0), 0u);
    EXPECT_EQ(mutual::getMessages(window, taken, 0, 0), 0u);
    EXPECT_EQ(mutual::getMessages(window, nullptr, 10, 0), 0u);

    std::thread poster([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mutual::postMessage(window, kUserMessage, 42, 0);
    });
    EXPECT_EQ(mutual::getMessages(window, taken, 10, kWaitMs), 1u);
    poster.join();
    EXPECT_EQ(taken[0].wParam, 42u);

    HWND destroyed = mutual::createMessageWindow();
    mutual::postMessage(destroyed, kUserMessage, 1, 0);
    mutual::destroyMessageWindow(destroyed);
    EXPECT_EQ(mutual::getMessages(destroyed, taken, 10, 0), 0u);
}

// Posts made inside nested deferring scopes wake a sleeping owner once the
// outermost scope ends; none is lost or held back longer. (A lost wake-up
// would show as a wait that ends only at its time-out.)
TEST_F(MessageWindow, PostsOfADeferringScopeWakeTheOwnerWhenItEnds) {
    auto poster = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most often the owner sleeps by then
        const mutual::platform::DeferredWakes outer;
        bool posted = mutual::postMessage(window, kUserMessage, 1, 0);
        {
            const mutual::platform::DeferredWakes inner;
            posted = mutual::postMessage(window, kUserMessage, 2, 0) && posted;
        }
        return posted;
    });
    const auto start = Clock::now();
    std::vector<WPARAM> taken;
    Message message{};
    while (taken.size() < 2 && mutual::getMessage(window, &message, kWaitMs)) {
        taken.push_back(message.wParam);
    }
    EXPECT_TRUE(poster.get());
    EXPECT_EQ(taken, (std::vector<WPARAM>{1, 2}));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWaitMs / 2)) << "woken, not timed out";
}

// A token handed back and forth between the owners of two windows, each
// asleep until the other's post: a wake-up lost between an owner's last look
// and its sleep shows as a wait that ends only at its time-out.
TEST_F(MessageWindow, AHandOverBackAndForthNeverWaitsForItsTimeOut) {
    constexpr int kHandOvers = 20000;
    // The starting side posts 0 and answers each odd number with the next;
    // the other answers each even one. A refused post or a wait that ends
    // without the next number counts as the longest wait there is.
    auto longestWait = [](HWND from, HWND to, bool starts) {
        Clock::duration longest{};
        if (starts && !mutual::postMessage(to, kUserMessage, 0, 0)) return Clock::duration::max();
        Message message{};
        for (WPARAM expected = starts ? 1 : 0; expected < kHandOvers; expected += 2) {
            const auto start = Clock::now();
            if (!mutual::getMessage(from, &message, kWaitMs) || message.wParam != expected) {
                return Clock::duration::max();
            }
            longest = std::max(longest, Clock::now() - start);
            if (expected + 1 < kHandOvers && !mutual::postMessage(to, kUserMessage, expected + 1, 0)) {
                return Clock::duration::max();
            }
        }
        return longest;
    };
    // A window is taken from by the thread that made it.
    std::promise<HWND> made;
    auto answering = std::async(std::launch::async, [&] {
        HWND other = mutual::createMessageWindow();
        made.set_value(other);
        const Clock::duration longest = longestWait(other, window, false);
        mutual::destroyMessageWindow(other);
        return longest;
    });
    HWND other = made.get_future().get();
    ASSERT_NE(other, nullptr);
    const Clock::duration starting = longestWait(window, other, true);
    const Clock::duration answered = answering.get();
    using std::chrono::milliseconds;
    EXPECT_LT(starting, milliseconds(kWaitMs / 2)) << "woken, not timed out";
    EXPECT_LT(answered, milliseconds(kWaitMs / 2)) << "woken, not timed out";
}

TEST_F(MessageWindow, TimersTickWithTheirIdsAndStopWhenKilled) {
    // Any id works, the extremes included.
    const std::vector<UINT> ids = {0u, 100u, 0xFFFFFFFFu};
    for (UINT id : ids) {
        ASSERT_TRUE(mutual::platform::setWindowTimer(window, id, 10));
    }
    std::vector<bool> seen(ids.size(), false);
    Message message{};
    for (int ticks = 0; ticks < 30 && seen != std::vector<bool>(ids.size(), true); ++ticks) {
        ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs));
        ASSERT_EQ(message.message, static_cast<UINT>(WM_TIMER));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            seen[i] = seen[i] || message.wParam == ids[i];
        }
    }
    EXPECT_EQ(seen, std::vector<bool>(ids.size(), true));

    for (UINT id : ids) {
        EXPECT_TRUE(mutual::platform::killWindowTimer(window, id));
        EXPECT_FALSE(mutual::platform::killWindowTimer(window, id));
    }
    // A tick that was already waiting goes with its timer.
    EXPECT_FALSE(mutual::getMessage(window, &message, 100));
}

TEST_F(MessageWindow, TicksThatPileUpWhileNobodyTakesComeOutAsOne) {
    ASSERT_TRUE(mutual::platform::setWindowTimer(window, 5, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(650));  // some six periods go by
    Message message{};
    ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(message.wParam, 5u);
    EXPECT_FALSE(mutual::getMessage(window, &message, 0)) << "only one tick may wait";
}

TEST_F(MessageWindow, TicksTakeTheirTurnBehindEarlierPosts) {
    ASSERT_TRUE(mutual::platform::setWindowTimer(window, 9, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(mutual::postMessage(window, kUserMessage, 1, 0));
    ASSERT_TRUE(mutual::postMessage(window, kUserMessage, 2, 0));
    // The tick falls due before the posts but is queued only when somebody takes.
    std::vector<UINT> order;
    Message message{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs));
        order.push_back(message.message);
    }
    EXPECT_EQ(order, (std::vector<UINT>{kUserMessage, kUserMessage, WM_TIMER}));
}

// A socket of the platform layer bound to a free loopback-reachable port.
class SocketNotification : public MessageWindow {
protected:
    void SetUp() override {
        MessageWindow::SetUp();
        port = mutual::test::freeUdpPort();
        sock = mutual::platform::udpOpen(port);
        ASSERT_NE(sock, mutual::platform::kInvalidSocket);
        ASSERT_TRUE(mutual::platform::udpNotify(sock, window, kSocketMessage));
    }
    void TearDown() override {
        mutual::platform::udpClose(sock);
        MessageWindow::TearDown();
    }

    void expectNotification() {
        Message message{};
        ASSERT_TRUE(mutual::getMessage(window, &message, kWaitMs));
        EXPECT_EQ(message.message, kSocketMessage);
        EXPECT_EQ(message.wParam, static_cast<WPARAM>(sock));
        EXPECT_EQ(message.lParam & 0xFFFF, FD_READ);
        EXPECT_EQ((message.lParam >> 16) & 0xFFFF, 0);
    }
    int readOne() {
        std::uint8_t buffer[256];
        return mutual::platform::udpReceive(sock, buffer, sizeof(buffer), nullptr, nullptr);
    }

    std::uint16_t port = 0;
    mutual::platform::SocketHandle sock = mutual::platform::kInvalidSocket;
    mutual::test::UdpPeer peer;
};

TEST_F(SocketNotification, EachWaitingDatagramIsAnnouncedOneAtATime) {
    for (std::uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.sendTo(port, {i}));
    }
    for (int i = 0; i < 3; ++i) {
        expectNotification();
        EXPECT_EQ(readOne(), 1);
    }
    Message message{};
    EXPECT_FALSE(mutual::getMessage(window, &message, 100)) << "nothing waits any more";
}

TEST_F(SocketNotification, DataReadInOneGoLeavesNoStaleNotification) {
    MUTUAL_SKIP_ON_WINDOWS("each recvfrom that leaves data waiting posts another FD_READ");
    for (std::uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.sendTo(port, {i}));
    }
    expectNotification();
    // Make sure all three have arrived, then take them all on this one notification.
    int read = 0;
    waiting::waitFor([&] {
        read += readOne() == 1 ? 1 : 0;
        return read == 3;
    });
    ASSERT_EQ(read, 3);
    Message message{};
    EXPECT_FALSE(mutual::getMessage(window, &message, 100));
}

// A notification that a full queue refused is as good as taken: Winsock then
// posts nothing until a read, and renotify is how the data gets announced.
TEST_F(SocketNotification, RenotifyAnnouncesDataWhoseNotificationWasLost) {
    ASSERT_TRUE(peer.sendTo(port, {1, 2, 3}));
    expectNotification();  // taken, but nothing read: as good as lost
    Message message{};
    if (mutual::test::runningOnWindows()) {
        EXPECT_FALSE(mutual::getMessage(window, &message, 100)) << "Winsock waits for a read";
        EXPECT_TRUE(mutual::platform::udpRenotify(sock, window, kSocketMessage));
    }
    expectNotification();
    EXPECT_EQ(readOne(), 3);
    EXPECT_FALSE(mutual::platform::udpRenotify(sock, window, kSocketMessage)) << "nothing waits";
    EXPECT_FALSE(mutual::getMessage(window, &message, 100));
}

TEST_F(SocketNotification, DataLeftUnreadIsAnnouncedAgain) {
    MUTUAL_SKIP_ON_WINDOWS("WSAAsyncSelect posts the next FD_READ only after a recvfrom");
    ASSERT_TRUE(peer.sendTo(port, {1, 2, 3}));
    expectNotification();
    expectNotification();  // level-triggered: still waiting, so announced once more
    EXPECT_EQ(readOne(), 3);
}

TEST_F(SocketNotification, AWaitingOwnerWakesWhenADatagramArrives) {
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peer.sendTo(port, {7});
    });
    expectNotification();
    sender.join();
}

// An owner that watches no socket sleeps without one in its wait; a socket
// watched meanwhile from another thread must still wake it, with data that
// was already waiting.
TEST_F(MessageWindow, AnOwnerWaitingWithoutASocketWakesWhenOneIsWatched) {
    const std::uint16_t port = mutual::test::freeUdpPort();
    const mutual::platform::SocketHandle sock = mutual::platform::udpOpen(port);
    ASSERT_NE(sock, mutual::platform::kInvalidSocket);
    mutual::test::UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(port, {9}));
    auto watcher = std::async(std::launch::async, [this, sock] {
        // Most often the owner is asleep by then; either way the watch must reach it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return mutual::platform::udpNotify(sock, window, kSocketMessage);
    });
    Message message{};
    EXPECT_TRUE(mutual::getMessage(window, &message, kWaitMs));
    EXPECT_EQ(message.message, kSocketMessage);
    EXPECT_TRUE(watcher.get());
    mutual::platform::udpClose(sock);
}

TEST_F(SocketNotification, ClosedSocketIsNoLongerAnnounced) {
    MUTUAL_SKIP_ON_WINDOWS("an FD_READ posted before closesocket stays in the queue");
    ASSERT_TRUE(peer.sendTo(port, {1}));
    mutual::platform::udpClose(sock);
    sock = mutual::platform::kInvalidSocket;
    Message message{};
    EXPECT_FALSE(mutual::getMessage(window, &message, 100));
}

TEST_F(SocketNotification, NotifyingAnotherWindowMovesTheAnnouncements) {
    HWND other = mutual::createMessageWindow();
    ASSERT_TRUE(mutual::platform::udpNotify(sock, other, kSocketMessage + 1));
    ASSERT_TRUE(peer.sendTo(port, {1}));
    Message message{};
    ASSERT_TRUE(mutual::getMessage(other, &message, kWaitMs));
    EXPECT_EQ(message.message, kSocketMessage + 1);
    EXPECT_FALSE(mutual::getMessage(window, &message, 100));
    mutual::destroyMessageWindow(other);
}

TEST(SocketNotifyRequest, RefusedForAnUnknownWindowOrAClosedSocket) {
    const mutual::platform::SocketHandle sock = mutual::platform::udpOpen(0);
    ASSERT_NE(sock, mutual::platform::kInvalidSocket);
    HWND destroyed = mutual::createMessageWindow();
    mutual::destroyMessageWindow(destroyed);
    EXPECT_FALSE(mutual::platform::udpNotify(sock, destroyed, kSocketMessage));
    EXPECT_FALSE(mutual::platform::udpNotify(sock, nullptr, kSocketMessage));
    mutual::platform::udpClose(sock);

    HWND window = mutual::createMessageWindow();
    EXPECT_FALSE(mutual::platform::udpNotify(sock, window, kSocketMessage));
    EXPECT_FALSE(mutual::platform::udpNotify(mutual::platform::kInvalidSocket, window, kSocketMessage));
    mutual::destroyMessageWindow(window);
}

// Records what a thread window's loop hands over.
class Recorder : public mutual::platform::WindowHandler {
public:
    void handleWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM) override {
        seen.push_back({message, wParam});
        if (onMessage) {
            onMessage(message, wParam);
        }
    }
    std::vector<std::pair<UINT, WPARAM>> seen;
    std::function<void(UINT, WPARAM)> onMessage;
};

TEST(WindowLoop, CreateComesFirstAndPostsBehindTheStopStillArrive) {
    Recorder recorder;
    HWND window = mutual::platform::createThreadWindow(&recorder);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].first, static_cast<UINT>(WM_CREATE));

    ASSERT_TRUE(mutual::platform::postWindowMessage(window, kUserMessage, 1, 0));
    ASSERT_TRUE(mutual::platform::postWindowMessage(window, WM_DESTROY, 0, 0));
    ASSERT_TRUE(mutual::platform::postWindowMessage(window, kUserMessage, 2, 0));
    ASSERT_TRUE(mutual::platform::postWindowMessage(window, WM_DESTROY, 0, 0));
    // Posted while the stop is being handled: accepted, so it must arrive.
    recorder.onMessage = [window](UINT message, WPARAM) {
        if (message == WM_DESTROY) {
            EXPECT_TRUE(mutual::platform::postWindowMessage(window, kUserMessage, 3, 0));
        }
    };
    EXPECT_EQ(mutual::platform::runWindowLoop(window), 0);

    const std::vector<std::pair<UINT, WPARAM>> expected = {
        {WM_CREATE, 0}, {kUserMessage, 1}, {WM_DESTROY, 0}, {kUserMessage, 2}, {kUserMessage, 3}};
    EXPECT_EQ(recorder.seen, expected) << "the second stop request is not passed on";
    EXPECT_FALSE(mutual::platform::postWindowMessage(window, kUserMessage, 4, 0));
}

TEST(WindowLoop, TheStopRequestFitsIntoAFullQueue) {
    MUTUAL_SKIP_ON_WINDOWS("a full thread queue refuses every post, the stop request too");
    Recorder recorder;
    HWND window = mutual::platform::createThreadWindow(&recorder);
    ASSERT_NE(window, nullptr);
    for (std::size_t i = 0; i < kCapacity; ++i) {
        ASSERT_TRUE(mutual::platform::postWindowMessage(window, kUserMessage, i, 0));
    }
    ASSERT_FALSE(mutual::platform::postWindowMessage(window, kUserMessage, kCapacity, 0));
    ASSERT_TRUE(mutual::platform::postWindowMessage(window, WM_DESTROY, 0, 0));
    EXPECT_EQ(mutual::platform::runWindowLoop(window), 0);
    ASSERT_EQ(recorder.seen.size(), kCapacity + 2);
    EXPECT_EQ(recorder.seen.back().first, static_cast<UINT>(WM_DESTROY));
}

// The loop holds on to its first message until posters have filled the
// queue; the stop request then meets a full queue while they go on posting.
TEST(WindowLoop, AStopThatMeetsAFullQueueEndsTheLoopWhilePostersGoOn) {
    MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
    Recorder recorder;
    std::promise<void> filled;
    std::shared_future<void> queueFull = filled.get_future().share();
    recorder.onMessage = [&](UINT message, WPARAM wParam) {
        if (message == kUserMessage && wParam == 0) queueFull.wait();
    };
    std::promise<HWND> made;
    std::future<HWND> handle = made.get_future();
    std::thread loop([&] {
        HWND own = mutual::platform::createThreadWindow(&recorder);
        made.set_value(own);
        if (own != nullptr) mutual::platform::runWindowLoop(own);
    });
    HWND window = handle.get();
    if (window == nullptr) loop.join();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(mutual::platform::postWindowMessage(window, kUserMessage, 0, 0));

    std::atomic<int> accepted{0};
    std::atomic<bool> refused{false};
    std::atomic<bool> stopPosting{false};
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 2; ++poster) {
        posters.emplace_back([&] {
            while (!stopPosting) {
                if (mutual::platform::postWindowMessage(window, kUserMessage, 1, 0)) {
                    ++accepted;
                } else {
                    refused = true;
                    std::this_thread::yield();
                }
            }
        });
    }
    const bool full = waiting::waitFor([&] { return refused.load(); });
    EXPECT_TRUE(full) << "the queue never filled";
    EXPECT_TRUE(mutual::platform::postWindowMessage(window, WM_DESTROY, 0, 0)) << "the stop gets through";
    filled.set_value();
    std::future<void> ended = std::async(std::launch::async, [&] { loop.join(); });
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(waiting::kWaitMs)), std::future_status::ready)
        << "the loop ends while the posters go on";
    stopPosting = true;
    for (std::thread& poster : posters) poster.join();
    ended.wait();
    int handled = 0;
    for (const auto& entry : recorder.seen) handled += entry.first == kUserMessage ? 1 : 0;
    EXPECT_EQ(handled, accepted.load() + 1) << "every accepted post was handled";
}

TEST(WindowLoop, EveryAcceptedPostIsHandledWhileOtherThreadsRaceTheStop) {
    Recorder recorder;
    // The loop runs on the thread that made the window, as Windows requires.
    std::atomic<HWND> made{nullptr};
    std::atomic<bool> failed{false};
    std::thread loop([&] {
        made = mutual::platform::createThreadWindow(&recorder);
        if (made == nullptr) failed = true;
        if (made != nullptr) mutual::platform::runWindowLoop(made);
    });
    while (made == nullptr && !failed) {
        std::this_thread::yield();
    }
    HWND window = made;
    if (window == nullptr) loop.join();
    ASSERT_NE(window, nullptr);
    std::atomic<int> accepted{0};
    std::atomic<bool> stopPosting{false};
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 4; ++poster) {
        posters.emplace_back([&] {
            while (!stopPosting) {
                if (mutual::platform::postWindowMessage(window, kUserMessage, 0, 0)) {
                    ++accepted;
                } else {
                    std::this_thread::yield();  // full, or already refusing
                }
            }
        });
    }
    while (accepted < 20000) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(mutual::platform::postWindowMessage(window, WM_DESTROY, 0, 0));
    loop.join();
    stopPosting = true;
    for (std::thread& poster : posters) {
        poster.join();
    }
    int handled = 0;
    for (const auto& entry : recorder.seen) {
        handled += entry.first == kUserMessage ? 1 : 0;
    }
    EXPECT_EQ(handled, accepted.load());
}

}  // namespace
