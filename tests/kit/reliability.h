// What the reliability suites share: the choice between the short form
// (every test run) and the long soak form, a census of the process's open
// descriptors and threads, and an application window emptied by a thread of
// its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>

#include "mutual/message_window.h"

namespace mutual::test {

// True when the environment variable MUTUAL_SOAK is 1: the long forms.
bool soakRun();

template <class T>
T shortOrSoak(T shortForm, T soakForm) {
    return soakRun() ? soakForm : shortForm;
}

// Open file descriptors (on Windows: handles) and threads of this process;
// -1 where the system cannot tell (no /proc). Both are in
// posix/reliability.cpp and win32/reliability.cpp.
int openDescriptors();
int liveThreads();
// The entries of a folder such as /proc/self/fd, or -1 when it cannot be
// read. The listing's own descriptor is counted each time, so two counts
// compare fairly.
int folderEntries(const char* folder);

// An application window whose messages a thread of its own takes and hands to
// a handler, one at a time, as they come.
class DrainedWindow {
public:
    using Handler = std::function<void(const Message&)>;

    // The thread makes the window, so that it is the window's owner.
    explicit DrainedWindow(Handler handler);
    // stop() unless done already.
    ~DrainedWindow();
    DrainedWindow(const DrainedWindow&) = delete;
    DrainedWindow& operator=(const DrainedWindow&) = delete;

    HWND handle() const { return window; }
    bool ok() const { return window != nullptr; }
    // Hands everything still queued to the handler, then ends the thread and
    // destroys the window.
    void stop();
    // Ends the thread and destroys the window without handling what is still
    // queued: for packets whose pool is already gone.
    void abandon();

private:
    void run(std::promise<HWND>* made);
    void finish(bool handleRest);

    Handler handler;
    HWND window = nullptr;
    std::atomic<int> ending{0};  // 1: handle the rest and end; 2: end at once
    std::thread thread;
};

}  // namespace mutual::test
