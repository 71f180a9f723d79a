// Thread windows on Win32: a hidden window of the class "sub_win_thrd" whose
// procedure hands its messages to the WindowHandler, and the thread's
// GetMessageA/DispatchMessageA loop.
#include "platform/window.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/module.h"
#include "platform/win32/post_gate.h"

namespace mutual::platform {
namespace {

constexpr char kClassName[] = "sub_win_thrd";
constexpr UINT kClassStyle = CS_VREDRAW | CS_HREDRAW | CS_NOCLOSE;  // 0x0203

// What the window's user data points at.
struct ThreadWindow {
    WindowHandler* handler;
    bool destroyHandled;  // a second stop request is not passed on
};

// Windows makes WM_TIMER only while no posted message waits, so a steady
// stream of posts (socket notifications under a flood of datagrams) would
// starve the timers. The loop therefore hands a timer's tick to the handler
// itself once a period has passed without one, and drops a real WM_TIMER
// that follows such a tick too closely.
using Clock = std::chrono::steady_clock;

struct TimerState {
    UINT id;
    Clock::duration period;
    Clock::time_point lastTick;
};

class TimerBook {
public:
    void set(HWND window, UINT id, unsigned int periodMs) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<TimerState>& list = timers[window];
        forget(list, id);
        list.push_back({id, std::chrono::milliseconds(periodMs), Clock::now()});
    }

    void kill(HWND window, UINT id) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = timers.find(window);
        if (found != timers.end()) forget(found->second, id);
    }

    void killAll(HWND window) {
        std::lock_guard<std::mutex> guard(lock);
        timers.erase(window);
    }

    // A real WM_TIMER: passed on unless a tick of the loop came less than
    // half a period ago. Timers this book does not know are passed on.
    bool takeRealTick(HWND window, UINT id) {
        std::lock_guard<std::mutex> guard(lock);
        TimerState* timer = find(window, id);
        if (timer == nullptr) return true;
        const Clock::time_point now = Clock::now();
        if (now - timer->lastTick < timer->period / 2) return false;
        timer->lastTick = now;
        return true;
    }

    // The ids of the timers a whole period past their last tick, now ticked.
    std::vector<UINT> takeOverdue(HWND window) {
        std::vector<UINT> due;
        std::lock_guard<std::mutex> guard(lock);
        auto found = timers.find(window);
        if (found == timers.end()) return due;
        const Clock::time_point now = Clock::now();
        for (TimerState& timer : found->second) {
            if (now - timer.lastTick >= timer.period) {
                timer.lastTick = now;
                due.push_back(timer.id);
            }
        }
        return due;
    }

private:
    static void forget(std::vector<TimerState>& list, UINT id) {
        list.erase(std::remove_if(list.begin(), list.end(), [id](const TimerState& t) { return t.id == id; }),
                   list.end());
    }

    TimerState* find(HWND window, UINT id) {
        auto found = timers.find(window);
        if (found == timers.end()) return nullptr;
        for (TimerState& timer : found->second) {
            if (timer.id == id) return &timer;
        }
        return nullptr;
    }

    std::mutex lock;
    std::unordered_map<HWND, std::vector<TimerState>> timers;
};

TimerBook& timerBook() {
    static TimerBook book;
    return book;
}

ThreadWindow* threadWindowOf(HWND window) {
    return reinterpret_cast<ThreadWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

// A stop request that did not fit into a full queue: Windows refuses posts
// beyond its quota, and a lost WM_DESTROY would leave the thread running for
// ever. It is sent instead (sent messages need no room), and the window then
// waits for a timer of its own: timer ticks come only once the queue is
// empty, so the stop is still handled after everything queued before it.
UINT stopRequestMessage() {
    static const UINT message = RegisterWindowMessageA("mutual_thread_window_stop");
    return message;
}

constexpr UINT_PTR kStopTimerId = 0x6D757475;  // "mutu"

// After the handler has seen the stop, no post is accepted any more: the
// quit request comes only once the queue is empty, and posters that go on
// would otherwise keep it from ever coming.
void handleStop(HWND window, ThreadWindow* state) {
    if (state->destroyHandled) return;
    state->destroyHandled = true;
    state->handler->handleWindowMessage(window, WM_DESTROY, 0, 0);
    win32::closeToPosts(window);
    PostQuitMessage(0);
}

// Passes WM_CREATE, WM_DESTROY (once), WM_TIMER and every message above
// WM_USER; the handler chooses what it acts on. Everything also goes to
// DefWindowProcA.
LRESULT CALLBACK subWinProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        auto* state = static_cast<ThreadWindow*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        state->handler->handleWindowMessage(window, WM_CREATE, 0, 0);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    } else if (ThreadWindow* state = threadWindowOf(window)) {
        if (message == WM_DESTROY) {
            handleStop(window, state);
        } else if (message != 0 && message == stopRequestMessage()) {
            // Closed to posts at once: posters that go on would otherwise keep
            // the queue from ever emptying, and the timer from ever coming.
            win32::closeToPosts(window);
            SetTimer(window, kStopTimerId, USER_TIMER_MINIMUM, nullptr);
            return 0;
        } else if (message == WM_TIMER && wParam == kStopTimerId) {
            KillTimer(window, kStopTimerId);
            handleStop(window, state);
            return 0;
        } else if (message == WM_TIMER) {
            if (timerBook().takeRealTick(window, static_cast<UINT>(wParam))) {
                state->handler->handleWindowMessage(window, message, wParam, lParam);
            }
        } else if (message >= WM_USER) {
            state->handler->handleWindowMessage(window, message, wParam, lParam);
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// The ticks that a steady stream of posted messages kept Windows from making.
void tickOverdueTimers(HWND window, ThreadWindow* state) {
    if (state->destroyHandled) return;
    for (UINT id : timerBook().takeOverdue(window)) {
        state->handler->handleWindowMessage(window, WM_TIMER, id, 0);
    }
}

void registerClass() {
    WNDCLASSA windowClass{};
    windowClass.style = kClassStyle;
    windowClass.lpfnWndProc = subWinProc;
    windowClass.hInstance = win32::moduleInstance();
    windowClass.lpszClassName = kClassName;
    // A second registration in the process fails; the class already there serves.
    (void)RegisterClassA(&windowClass);
}

// After the quit request: posts are refused, and those accepted before still
// reach the handler (one may carry a packet), since DestroyWindow would
// discard them. A repeated stop request is not passed on.
void drainAndDestroy(HWND window, ThreadWindow* state) {
    win32::closeToPosts(window);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.hwnd != window) {
            DispatchMessageA(&message);
        } else if (message.message != WM_DESTROY && message.message != WM_TIMER) {
            state->handler->handleWindowMessage(window, message.message, message.wParam, message.lParam);
        }
    }
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    timerBook().killAll(window);
    DestroyWindow(window);
    win32::forgetClosed(window);
}

}  // namespace

HWND createThreadWindow(WindowHandler* handler) {
    if (handler == nullptr) return nullptr;
    registerClass();
    auto* state = new ThreadWindow{handler, false};
    HWND window = CreateWindowExA(0, kClassName, " ", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50, nullptr, nullptr,
                                  win32::moduleInstance(), state);
    if (window == nullptr) delete state;
    return window;
}

int runWindowLoop(HWND window) {
    ThreadWindow* state = threadWindowOf(window);
    if (state == nullptr || GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return -1;
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
        tickOverdueTimers(window, state);
    }
    drainAndDestroy(window, state);
    delete state;
    return 0;
}

bool postWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (win32::gatedPost(window, message, wParam, lParam)) return true;
    if (message != WM_DESTROY || GetLastError() != ERROR_NOT_ENOUGH_QUOTA) return false;
    char name[sizeof kClassName + 1] = {};
    if (GetClassNameA(window, name, sizeof name) == 0 || lstrcmpA(name, kClassName) != 0) return false;
    return SendNotifyMessageA(window, stopRequestMessage(), 0, 0) != 0;
}

// PostMessage wakes the thread that serves the window at once.
DeferredWakes::DeferredWakes() = default;
DeferredWakes::~DeferredWakes() = default;

// Windows tells nobody how full a thread's queue is.
unsigned int windowRoom(HWND) { return kRoomUnknown; }

bool windowExists(HWND window) { return window != nullptr && IsWindow(window) != 0; }

bool windowOwnedByCallingThread(HWND window) {
    return windowExists(window) && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

bool setWindowTimer(HWND window, UINT id, unsigned int periodMs) {
    if (window == nullptr) return false;
    // SetTimer answers the id itself, so a timer with id 0 succeeds with 0.
    SetLastError(ERROR_SUCCESS);
    const bool set = SetTimer(window, id, periodMs, nullptr) != 0 || GetLastError() == ERROR_SUCCESS;
    if (set) timerBook().set(window, id, std::max(periodMs, static_cast<unsigned int>(USER_TIMER_MINIMUM)));
    return set;
}

bool killWindowTimer(HWND window, UINT id) {
    if (window == nullptr) return false;
    timerBook().kill(window, id);
    return KillTimer(window, id) != 0;
}

}  // namespace mutual::platform
