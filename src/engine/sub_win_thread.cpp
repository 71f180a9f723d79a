#include "engine/sub_win_thread.h"

#include <exception>
#include <utility>

namespace mutual {

CSubWinThread::CSubWinThread() = default;

CSubWinThread::~CSubWinThread() {
    endThread();
    waitThread();
    wnd = nullptr;
}

int CSubWinThread::beginThread() {
    if (isRunning()) {
        return 0;
    }
    waitThread();  // an earlier thread has ended: collect it
    ended = false;
    wnd = nullptr;
    std::promise<void> started;
    std::future<void> windowMade = started.get_future();
    try {
        std::lock_guard<std::mutex> guard(threadLock);
        thread = std::thread(&CSubWinThread::threadMain, this, &started);
    } catch (const std::exception&) {
        return 1;
    }
    windowMade.wait();
    if (wnd.load() == nullptr) {
        waitThread();
        return 2;
    }
    return 0;
}

bool CSubWinThread::endThread() {
    if (!isRunning()) {
        return false;
    }
    platform::postWindowMessage(wnd.load(), WM_DESTROY, 0, 0);
    return true;
}

void CSubWinThread::waitThread() {
    std::thread running;
    {
        std::lock_guard<std::mutex> guard(threadLock);
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            // Called from its own hooks: it cannot wait for itself. Let it
            // run out on its own.
            thread.detach();
            return;
        }
        running = std::move(thread);
    }
    running.join();
}

bool CSubWinThread::isRunning() const { return wnd.load() != nullptr && !ended.load(); }

HWND CSubWinThread::getWnd() const { return wnd.load(); }

void CSubWinThread::onCreate(HWND) {}
void CSubWinThread::onTimer(UINT) {}
void CSubWinThread::onMessage(UINT, WPARAM, LPARAM) {}
void CSubWinThread::onDestroy() {}

void CSubWinThread::handleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        if (wnd.load() == nullptr) {
            onCreate(window);  // only the one of the window's creation, never a posted one
        }
    } else if (message == WM_DESTROY) {
        onDestroy();
    } else if (message == WM_TIMER) {
        onTimer(static_cast<UINT>(wParam));
    } else if (message > WM_USER) {
        onMessage(message, wParam, lParam);
    }
}

void CSubWinThread::threadMain(std::promise<void>* started) {
    HWND window = platform::createThreadWindow(this);
    wnd = window;
    started->set_value();  // from here on, started is gone
    if (window != nullptr) {
        platform::runWindowLoop(window);
    }
    ended = true;
}

}  // namespace mutual
