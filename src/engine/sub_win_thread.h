// A thread of its own around a message window: posted messages above WM_USER,
// timer ticks and the stop request reach its sink on that thread, one at a
// time, in the order queued.
//
// The owner (the sink) stops the thread (endThread, waitThread) before it
// goes away itself: the thread reports to the sink until it has ended.
#pragma once

#include <atomic>

#include "mutual/win_types.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace mutual {

// What the window thread reports to its owner, on that thread.
class WindowSink {
public:
    // Inside window creation: getWnd() is not set yet.
    virtual void onCreate(HWND) {}
    virtual void onTimer(UINT) {}
    // Messages 1025 and up (WM_USER itself is not passed on).
    virtual void onMessage(UINT, WPARAM, LPARAM) {}
    // At the stop request, after everything queued before it. Posts accepted
    // after it, before the window refused them, still reach onMessage.
    virtual void onDestroy() {}

protected:
    ~WindowSink() = default;
};

class SubWinThread : private platform::WindowHandler {
public:
    // A thread that reports nothing.
    SubWinThread();
    explicit SubWinThread(WindowSink& sink);
    // Asks a running thread to stop and waits for it to end.
    virtual ~SubWinThread();
    SubWinThread(const SubWinThread&) = delete;
    SubWinThread& operator=(const SubWinThread&) = delete;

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

private:
    void handleWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void threadMain(platform::OneShotEvent* started);

    WindowSink& sink;
    std::atomic<HWND> wnd{nullptr};
    std::atomic<bool> ended{false};
    platform::Mutex threadLock;  // guards the thread object, never held while joining
    platform::Thread thread;
};

}  // namespace mutual
