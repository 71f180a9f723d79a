/*
 * Reads the soak switch, counts folder entries and runs a window on its own thread. The
 * constructor waits for that thread to make the window; stop and abandon set a shared state that
 * the message loop checks on each pass, then join the thread.
 */
#include "kit/reliability.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace mutual::test {

namespace {

constexpr int kPollMs = 20;

}  // namespace

bool soakRun() {
    const char* value = std::getenv("MUTUAL_SOAK");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

int folderEntries(const char* folder) {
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

DrainedWindow::DrainedWindow(Handler handler) : handler(std::move(handler)) {
    std::promise<HWND> made;
    std::future<HWND> handle = made.get_future();
    thread = std::thread(&DrainedWindow::run, this, &made);
    // Blocks until run has set the value, which keeps the local promise alive for as long as the
    // thread uses it.
    window = handle.get();
}

DrainedWindow::~DrainedWindow() { stop(); }

void DrainedWindow::stop() { finish(true); }

void DrainedWindow::abandon() { finish(false); }

void DrainedWindow::finish(bool handleRest) {
    int expected = 0;
    // Only the first request counts: the destructor's stop after abandon leaves the state at 2.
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
        // Read before the queue, so a message posted before stop was called is still found before
        // the loop ends.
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
