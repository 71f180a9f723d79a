// A thread of its own around a message window: posted messages above WM_USER,
// timer ticks and the stop request reach virtual hooks on that thread, one at
// a time, in the order queued.
//
// A derived class must call endThread() and waitThread() in its own
// destructor, before its members go: the base destructor stops the thread
// too, but by then the derived part is gone and its hooks must not run.
#pragma once

#include <atomic>

#include "mutual/win_types.h"
#include "platform/thread.h"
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
    // onCreate has run on the new thread before this returns. Once an earlier
    // thread has ended, a new one is started.
    int beginThread();
    // Posts the stop request; false when not running. Does not wait.
    bool endThread();
    // Waits for the thread to end (not from the thread itself).
    void waitThread();
    // The window exists and its thread has not ended.
    bool isRunning() const;
    // The window, null before the first start; after the end the old handle,
    // to which every post fails.
    HWND getWnd() const;

protected:
    // On the new thread, inside window creation: getWnd() is not set yet.
    virtual void onCreate(HWND window);
    virtual void onTimer(UINT id);
    // Messages 1025 and up (WM_USER itself is not passed on).
    virtual void onMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // At the stop request, after everything queued before it. Posts accepted
    // after it, before the window refused them, still reach onMessage.
    virtual void onDestroy();

private:
    void handleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void threadMain(platform::OneShotEvent* started);

    std::atomic<HWND> wnd{nullptr};
    std::atomic<bool> ended{false};
    platform::Mutex threadLock;  // guards the thread object, never held while joining
    platform::Thread thread;
};

}  // namespace mutual
