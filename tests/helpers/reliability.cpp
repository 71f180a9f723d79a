#include "helpers/reliability.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#endif

namespace mutual::test {

namespace {

// Entries of a /proc folder, or -1 without one. The listing's own
// descriptor is counted each time, so two counts compare fairly.
[[maybe_unused]] int entriesOf(const char* folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return -1;
    }
    int count = 0;
    for (const auto& entry : entries) {
        (void)entry;
        ++count;
    }
    return count;
}

constexpr int kPollMs = 20;

}  // namespace

bool soakRun() {
    const char* value = std::getenv("MUTUAL_SOAK");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

int openDescriptors() {
#if defined(_WIN32)
    // The process's handles: Wine's /proc view would show its own cached
    // Unix descriptors instead.
    DWORD handles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
#else
    return entriesOf("/proc/self/fd");
#endif
}

int liveThreads() {
#if defined(_WIN32)
    // The process's threads as Windows lists them: Wine's /proc view is the
    // Unix side's and does not follow the program's threads.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD process = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) ++count;
    }
    CloseHandle(snapshot);
    return count;
#else
    return entriesOf("/proc/self/task");
#endif
}

DrainedWindow::DrainedWindow(Handler handler) : handler(std::move(handler)) {
    std::promise<HWND> made;
    std::future<HWND> handle = made.get_future();
    thread = std::thread(&DrainedWindow::run, this, &made);
    window = handle.get();
}

DrainedWindow::~DrainedWindow() { stop(); }

void DrainedWindow::stop() { finish(true); }

void DrainedWindow::abandon() { finish(false); }

void DrainedWindow::finish(bool handleRest) {
    int expected = 0;
    ending.compare_exchange_strong(expected, handleRest ? 1 : 2);
    if (thread.joinable()) {
        thread.join();
    }
}

void DrainedWindow::run(std::promise<HWND>* made) {
    const HWND own = createMessageWindow();
    made->set_value(own);  // from here on, made is gone
    if (own == nullptr) {
        return;
    }
    Message message{};
    for (;;) {
        const int state = ending.load();
        if (state == 2) {
            break;
        }
        if (getMessage(own, &message, kPollMs)) {
            handler(message);
        } else if (state == 1) {
            break;  // asked to end, and nothing was left
        }
    }
    destroyMessageWindow(own);
}

}  // namespace mutual::test
