// The window thread: the start handshake, which messages reach which hook, the
// order at the stop, restarting after the end, and several objects at once.
#include "engine/sub_win_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/file_faults.h"
#include "kit/wine.h"
#include "platform/window.h"

namespace {

// The longest a test waits for an expected hook call; waits end as soon as their condition holds,
// so only a failing test takes the full 10 seconds.
constexpr auto kWait = std::chrono::seconds(10);
// Posted last in a test: messages are handled in the order posted, so once it is recorded,
// everything posted before it has been dealt with.
constexpr UINT kMarker = WM_USER + 99;

enum class Hook { Create, Timer, Message, Destroy };

struct Call {
    Hook hook;
    UINT number;  // timer id or message number
    WPARAM wParam;
    std::thread::id thread;

    // Leaves out the thread, so expected calls can be written with an empty thread id; tests that
    // care about the thread compare it on its own.
    bool operator==(const Call& other) const {
        return hook == other.hook && number == other.number && wParam == other.wParam;
    }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << "{hook " << static_cast<int>(call.hook) << ", " << call.number << ", " << call.wParam << "}";
}

// Records every hook call; the hooks of a test can do more.
class Probe : public mutual::WindowSink, public mutual::SubWinThread {
public:
    Probe() : SubWinThread(static_cast<WindowSink&>(*this)) {}
    // The thread has to end here, not in the base's destructor: its hooks use the mutex and the
    // list of this class, which are gone by the time the base is destroyed. On a probe that was
    // never started both calls do nothing.
    ~Probe() override {
        endThread();
        waitThread();
    }

    // Returns a copy made under the lock, so a test can walk through it while the window thread
    // goes on recording.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> guard(mutex);
        return recorded;
    }
    // Runs done with the mutex held, so done must look only at the list it is given; calling
    // calls() or callsOf() from it would lock the same mutex twice. Returns false when the time is
    // up.
    bool waitUntil(const std::function<bool(const std::vector<Call>&)>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return done(recorded); });
    }
    // Looks only at the last call, so it fits tests in which nothing is recorded after the marker;
    // a running timer could push it from the end before the check.
    bool waitForMarker() {
        return waitUntil([](const std::vector<Call>& calls) {
            return !calls.empty() && calls.back().hook == Hook::Message && calls.back().number == kMarker;
        });
    }
    std::vector<Call> callsOf(Hook hook) {
        std::vector<Call> found;
        for (const Call& call : calls()) {
            if (call.hook == hook) {
                found.push_back(call);
            }
        }
        return found;
    }

    UINT timerInCreate = 0;  // set in onCreate when not 0
    bool timerSet = false;
    HWND windowInCreate = nullptr;
    // Starts as a non-null value, so finding nullptr later proves that onCreate ran and that
    // getWnd() gave nullptr there.
    HWND wndDuringCreate = reinterpret_cast<HWND>(1);
    // Both run on the window thread, after the call is recorded and with the mutex released, so
    // they may block or post. Set them before beginThread().
    std::function<void(UINT)> inMessage;
    std::function<void()> inDestroy;

protected:
    void onCreate(HWND window) override {
        windowInCreate = window;
        wndDuringCreate = getWnd();
        if (timerInCreate != 0) {
            timerSet = mutual::platform::setWindowTimer(window, timerInCreate, 10);
        }
        // Recorded last: a test that sees this entry under the lock also sees the fields written
        // above.
        record({Hook::Create, 0, 0, std::this_thread::get_id()});
    }
    void onTimer(UINT id) override { record({Hook::Timer, id, 0, std::this_thread::get_id()}); }
    void onMessage(UINT msg, WPARAM wParam, LPARAM) override {
        record({Hook::Message, msg, wParam, std::this_thread::get_id()});
        if (inMessage) {
            inMessage(msg);
        }
    }
    void onDestroy() override {
        record({Hook::Destroy, 0, 0, std::this_thread::get_id()});
        if (inDestroy) {
            inDestroy();
        }
    }

private:
    void record(const Call& call) {
        std::lock_guard<std::mutex> guard(mutex);
        recorded.push_back(call);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> recorded;
};

Call message(UINT number, WPARAM wParam = 0) { return {Hook::Message, number, wParam, {}}; }

TEST(SubWinThread, OnCreateRunsOnTheNewThreadBeforeBeginThreadReturns) {
    Probe probe;
    probe.timerInCreate = 3;
    ASSERT_EQ(probe.beginThread(), 0);
    const std::vector<Call> calls = probe.calls();  // no waiting: it has happened already
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].hook, Hook::Create);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(probe.wndDuringCreate, nullptr) << "the handle is set only after creation";
    EXPECT_EQ(probe.windowInCreate, probe.getWnd());
    EXPECT_TRUE(probe.isRunning());
    EXPECT_TRUE(probe.timerSet);
    EXPECT_TRUE(probe.waitUntil([](const std::vector<Call>& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const Call& c) { return c.hook == Hook::Timer && c.number == 3; });
    }));
    for (const Call& call : probe.calls()) {
        EXPECT_EQ(call.thread, calls[0].thread) << "every hook runs on the object's thread";
    }
}

TEST(SubWinThread, BeginThreadOnARunningObjectStartsNothing) {
    Probe probe;
    ASSERT_EQ(probe.beginThread(), 0);
    const HWND window = probe.getWnd();
    // The answer is 0 here too, so only the unchanged handle and the single Create show that
    // nothing was started.
    EXPECT_EQ(probe.beginThread(), 0);
    EXPECT_EQ(probe.getWnd(), window);
    EXPECT_EQ(probe.callsOf(Hook::Create).size(), 1u);
}

TEST(SubWinThread, OnlyMessagesAboveWmUserReachOnMessage) {
    MUTUAL_SKIP_ON_WINDOWS("PostMessage refuses message numbers above 0xFFFF, which the system reserves");
    Probe probe;
    ASSERT_EQ(probe.beginThread(), 0);
    // WM_USER itself, the number below it, WM_CREATE and 0 must be dropped. 0xFFFFFFFF must pass,
    // which needs an unsigned comparison: as a signed number it would be -1 and fall below
    // WM_USER.
    const std::vector<UINT> posted = {WM_USER - 1, WM_USER, WM_USER + 1, 3025, 0xFFFFFFFFu, WM_CREATE, 0};
    for (UINT number : posted) {
        ASSERT_TRUE(mutual::platform::postWindowMessage(probe.getWnd(), number, number, 0));
    }
    // No timer was set: a posted WM_TIMER reaches onTimer with its wParam as the id, although its
    // number is below WM_USER.
    ASSERT_TRUE(mutual::platform::postWindowMessage(probe.getWnd(), WM_TIMER, 77, 0));
    ASSERT_TRUE(mutual::platform::postWindowMessage(probe.getWnd(), kMarker, 0, 0));
    ASSERT_TRUE(probe.waitForMarker());
    // The whole list is compared, so a dropped number that reached any hook, such as a second
    // Create from the posted WM_CREATE, would show as an extra entry.
    const std::vector<Call> expected = {
        {Hook::Create, 0, 0, {}},          message(WM_USER + 1, WM_USER + 1), message(3025, 3025),
        message(0xFFFFFFFFu, 0xFFFFFFFFu), {Hook::Timer, 77, 0, {}},          message(kMarker),
    };
    EXPECT_EQ(probe.calls(), expected);
}

TEST(SubWinThread, EverythingQueuedBeforeTheStopComesBeforeOnDestroy) {
    Probe probe;
    ASSERT_EQ(probe.beginThread(), 0);
    std::vector<Call> expected = {{Hook::Create, 0, 0, {}}};
    // The counter travels as wParam, so a lost, doubled or reordered message makes the lists
    // differ.
    for (WPARAM i = 0; i < 200; ++i) {
        ASSERT_TRUE(mutual::platform::postWindowMessage(probe.getWnd(), WM_USER + 1, i, 0));
        expected.push_back(message(WM_USER + 1, i));
    }
    EXPECT_TRUE(probe.endThread());
    probe.waitThread();
    expected.push_back({Hook::Destroy, 0, 0, {}});
    EXPECT_EQ(probe.calls(), expected);
}

TEST(SubWinThread, PostsAcceptedDuringOnDestroyStillReachOnMessage) {
    Probe probe;
    bool accepted = false;
    // The window still takes posts while onDestroy runs, and the thread handles what it took
    // before it ends, so the marker comes after Destroy.
    probe.inDestroy = [&] { accepted = mutual::platform::postWindowMessage(probe.getWnd(), kMarker, 1, 0); };
    ASSERT_EQ(probe.beginThread(), 0);
    EXPECT_TRUE(probe.endThread());
    probe.waitThread();
    EXPECT_TRUE(accepted);
    const std::vector<Call> expected = {{Hook::Create, 0, 0, {}}, {Hook::Destroy, 0, 0, {}}, message(kMarker, 1)};
    EXPECT_EQ(probe.calls(), expected);
}

TEST(SubWinThread, AnEndedThreadIsNotRunningAndCanBeStartedAgain) {
    Probe probe;
    ASSERT_EQ(probe.beginThread(), 0);
    const HWND first = probe.getWnd();
    ASSERT_TRUE(probe.endThread());
    probe.waitThread();
    EXPECT_FALSE(probe.isRunning());
    EXPECT_FALSE(probe.endThread());
    EXPECT_FALSE(mutual::platform::postWindowMessage(first, kMarker, 0, 0));

    ASSERT_EQ(probe.beginThread(), 0);
    EXPECT_TRUE(probe.isRunning());
    EXPECT_NE(probe.getWnd(), first);
    // The probe keeps its calls across a restart, so the count covers both runs.
    EXPECT_EQ(probe.callsOf(Hook::Create).size(), 2u);
    ASSERT_TRUE(mutual::platform::postWindowMessage(probe.getWnd(), kMarker, 0, 0));
    EXPECT_TRUE(probe.waitForMarker());
}

TEST(SubWinThread, TwoObjectsHaveTheirOwnThreadAndWindow) {
    Probe one;
    Probe two;
    ASSERT_EQ(one.beginThread(), 0);
    ASSERT_EQ(two.beginThread(), 0);
    EXPECT_NE(one.getWnd(), two.getWnd());
    ASSERT_TRUE(mutual::platform::postWindowMessage(one.getWnd(), kMarker, 1, 0));
    ASSERT_TRUE(mutual::platform::postWindowMessage(two.getWnd(), kMarker, 2, 0));
    ASSERT_TRUE(one.waitForMarker());
    ASSERT_TRUE(two.waitForMarker());
    EXPECT_EQ(one.callsOf(Hook::Message), std::vector<Call>{message(kMarker, 1)});
    EXPECT_EQ(two.callsOf(Hook::Message), std::vector<Call>{message(kMarker, 2)});
    EXPECT_NE(one.calls()[0].thread, two.calls()[0].thread);
}

TEST(SubWinThread, TheStopRequestGetsThroughAFullQueue) {
    MUTUAL_SKIP_WITHOUT_QUEUE_LIMIT();
    Probe probe;
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    // The first message blocks the window thread on the gate the test holds, so the queue fills up
    // behind it.
    probe.inMessage = [&](UINT) { std::lock_guard<std::mutex> pass(gate); };
    ASSERT_EQ(probe.beginThread(), 0);
    std::size_t accepted = 0;
    while (mutual::platform::postWindowMessage(probe.getWnd(), WM_USER + 1, accepted, 0)) {
        ++accepted;
    }
    // 10000 is the usual limit of a thread's posted messages; the one the blocked hook has already
    // taken makes room for another, hence at least.
    EXPECT_GE(accepted, 10000u);
    EXPECT_TRUE(probe.endThread());
    EXPECT_TRUE(probe.endThread()) << "a second stop request while it runs is harmless";
    // Must come before waitThread(), which would otherwise wait forever for a thread stuck at the
    // gate.
    closed.unlock();
    probe.waitThread();
    EXPECT_EQ(probe.callsOf(Hook::Message).size(), accepted);
    EXPECT_EQ(probe.callsOf(Hook::Destroy).size(), 1u);
    EXPECT_EQ(probe.calls().back().hook, Hook::Destroy);
}

TEST(SubWinThread, NoWindowAnswersTwoAndLeavesTheObjectIdle) {
    MUTUAL_SKIP_ON_WINDOWS("no descriptor limit (setrlimit) to keep the window from being made");
    Probe probe;  // made first: the sanitizers' runtime needs descriptors of its own
    // One full run while descriptors are free; it gives the first of the two Create calls counted
    // at the end.
    probe.beginThread();
    probe.endThread();
    probe.waitThread();
    // Neither 0 nor 2, so the check below also proves that beginThread() was called.
    int answer = -1;
    // No new descriptor for the window's wake-up.
    ASSERT_TRUE(mutual::test::withoutFreeDescriptors([&] { answer = probe.beginThread(); }));
    EXPECT_EQ(answer, 2);
    EXPECT_FALSE(probe.isRunning());
    EXPECT_EQ(probe.getWnd(), nullptr);
    EXPECT_EQ(probe.beginThread(), 0) << "it may be started again";
    EXPECT_EQ(probe.callsOf(Hook::Create).size(), 2u) << "no onCreate without a window";
}

TEST(SubWinThread, IdleObjectAndPlainBaseObject) {
    Probe idle;
    EXPECT_FALSE(idle.isRunning());
    EXPECT_FALSE(idle.endThread());
    idle.waitThread();
    EXPECT_EQ(idle.getWnd(), nullptr);

    // The base alone: its destructor stops its thread and waits for it.
    auto* plain = new mutual::SubWinThread;
    ASSERT_EQ(plain->beginThread(), 0);
    // Kept aside because the object can't be asked once it is deleted; the refused post afterwards
    // shows that the window went with it.
    const HWND window = plain->getWnd();
    ASSERT_TRUE(mutual::platform::postWindowMessage(window, WM_USER + 1, 0, 0));
    delete plain;
    EXPECT_FALSE(mutual::platform::postWindowMessage(window, WM_USER + 1, 0, 0));
}

}  // namespace
