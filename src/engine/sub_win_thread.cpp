/*
 * Runs a message window on a thread of its own and turns its messages into calls on a sink.
 * beginThread blocks until threadMain has published the window or its failure; endThread only
 * posts WM_DESTROY, and waitThread joins. Two atomics, the handle and the ended flag, tell other
 * threads whether it runs.
 */
#include "engine/sub_win_thread.h"

#include <utility>

namespace mutual {

namespace {

WindowSink& silentSink() {
    static struct : WindowSink {
    } silent;
    return silent;
}

}  // namespace

SubWinThread::SubWinThread() : sink(silentSink()) {}

SubWinThread::SubWinThread(WindowSink& sink) : sink(sink) {}

SubWinThread::~SubWinThread() {
    endThread();
    waitThread();
    wnd = nullptr;
}

int SubWinThread::beginThread() {
    if (isRunning()) {
        return 0;
    }
    waitThread();  // an earlier thread has ended: collect it
    ended = false;
    // The old handle must go before the new window is created: handleWindowMessage passes
    // WM_CREATE on only while wnd is null.
    wnd = nullptr;
    platform::OneShotEvent started;
    {
        std::lock_guard<platform::Mutex> guard(threadLock);
        if (!thread.start([this, &started] { threadMain(&started); })) {
            return 1;
        }
    }
    started.wait();
    // Null after the signal means that no window was made; threadMain then skips the loop and
    // ends, so the join is short.
    if (wnd.load() == nullptr) {
        waitThread();
        return 2;
    }
    return 0;
}

bool SubWinThread::endThread() {
    if (!isRunning()) {
        return false;
    }
    platform::postWindowMessage(wnd.load(), WM_DESTROY, 0, 0);
    return true;
}

void SubWinThread::waitThread() {
    platform::Thread running;
    {
        std::lock_guard<platform::Mutex> guard(threadLock);
        if (!thread.joinable()) {
            return;
        }
        if (thread.isCurrent()) {
            // Called from its own hooks: it cannot wait for itself. Let it
            // run out on its own.
            thread.detach();
            return;
        }
        // Moved out under the lock, so that a second caller finds nothing to join and returns at
        // once.
        running = std::move(thread);
    }
    running.join();
}

bool SubWinThread::isRunning() const { return wnd.load() != nullptr && !ended.load(); }

HWND SubWinThread::getWnd() const { return wnd.load(); }

void SubWinThread::handleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        if (wnd.load() == nullptr) {
            sink.onCreate(window);  // only the one of the window's creation, never a posted one
        }
    } else if (message == WM_DESTROY) {
        sink.onDestroy();
    } else if (message == WM_TIMER) {
        sink.onTimer(static_cast<UINT>(wParam));
    } else if (message > WM_USER) {
        sink.onMessage(message, wParam, lParam);
    }
}

void SubWinThread::threadMain(platform::OneShotEvent* started) {
    HWND window = platform::createThreadWindow(this);
    wnd = window;
    started->set();  // from here on, started is gone
    if (window != nullptr) {
        platform::runWindowLoop(window);
    }
    // The handle stays set, so this flag alone turns isRunning false.
    ended = true;
}

}  // namespace mutual
