// A thread of its own around a message window: posted messages above WM_USER,
// timer ticks and the stop request reach virtual hooks on that thread, one at
// a time, in the order queued.
#pragma once

#include <atomic>
#include <thread>

#include "mutual/win_types.h"
#include "platform/window.h"

namespace mutual {

class CSubWinThread : private platform::WindowHandler {
public:
    CSubWinThread();
    // Asks a running thread to stop and waits for it to end.
    virtual ~CSubWinThread();
    CSubWinThread(const CSubWinThread&) = delete;
    CSubWinThread& operator=(const CSubWinThread&) = delete;

    // 0: running (also when it already was); 1: no thread; 2: no window.
    // onCreate has run on the new thread before this returns.
    int beginThread();
    // Posts the stop request; false when not running. Does not wait.
    bool endThread();
    // Waits for the thread to end (not from the thread itself).
    void waitThread();
    // The window exists and its thread has not ended.
    bool isRunning() const;
    HWND getWnd() const;

protected:
    virtual void onCreate(HWND window);
    virtual void onTimer(UINT id);
    virtual void onMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual void onDestroy();

private:
    void handleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void threadMain();

    std::atomic<HWND> wnd{nullptr};
    std::atomic<bool> ended{false};
    std::thread thread;
};

}  // namespace mutual
