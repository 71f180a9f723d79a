// The simulated world's message windows, by handle: ids never reused, so a
// post to a destroyed window finds nothing and fails.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "mutual/message_window.h"
#include "mutual/win_types.h"
#include "platform/sim/world.h"
#include "platform/window.h"

namespace mutual::platform::sim {

struct SimWindow {
    enum class Kind { Posted, Stop, Tick, Socket };
    enum class WatchState { Armed, Queued, Taken };
    struct Entry {
        Kind kind;
        Message message;
        std::uint64_t serial;
    };
    struct Timer {
        UINT id;
        Nanos period;
        Nanos due;
        std::uint64_t serial;
        bool tickQueued;
    };
    struct Watch {
        unsigned int socket;
        UINT message;
        std::uint64_t serial;
        WatchState state;
    };

    explicit SimWindow(WindowHandler* handler) : handler(handler), forLoop(handler != nullptr) {}

    WindowHandler* const handler;  // null for the application's windows
    const bool forLoop;
    std::deque<Entry> entries;
    std::size_t postedCount = 0;
    std::vector<Timer> timers;
    std::vector<Watch> watches;
    std::uint64_t nextSerial = 1;
    bool stopQueued = false;
    bool refusing = false;
    bool closed = false;
};

HWND addWindow(WindowHandler* handler);
std::shared_ptr<SimWindow> findWindow(HWND handle);
std::shared_ptr<SimWindow> removeWindow(HWND handle);
void closeWindow(SimWindow& window);
bool post(SimWindow& window, UINT message, WPARAM wParam, LPARAM lParam);
// Takes the next message, waiting in virtual time until deadline.
bool take(SimWindow& window, Message* out, Nanos deadline);
bool watchSocket(unsigned int socket, HWND window, UINT message);
void unwatchSocket(unsigned int socket);

}  // namespace mutual::platform::sim
