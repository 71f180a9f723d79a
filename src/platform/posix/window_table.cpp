#include "platform/posix/window_table.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

namespace mutual::platform::posix {

namespace {

using WindowId = std::uintptr_t;

struct WindowTable {
    std::mutex mutex;
    std::unordered_map<WindowId, std::shared_ptr<Window>> windows;
    // Ids start well away from 0 and small integers, and are never reused.
    WindowId nextId = 0x10000;
};

// Which window each watched socket notifies. Taken before a window's own lock.
struct SocketTable {
    std::mutex mutex;
    std::unordered_map<int, HWND> windows;
};

// Never destroyed, so that windows used during static destruction still work.
WindowTable& windowTable() {
    static WindowTable* table = new WindowTable;
    return *table;
}

SocketTable& socketTable() {
    static SocketTable* table = new SocketTable;
    return *table;
}

WindowId idOf(HWND handle) { return reinterpret_cast<WindowId>(handle); }

}  // namespace

HWND addWindow(WindowHandler* handler) {
    try {
        auto window = std::make_shared<Window>(handler);
        if (!window->queue.isValid()) {
            return nullptr;
        }
        WindowTable& table = windowTable();
        std::lock_guard<std::mutex> guard(table.mutex);
        const WindowId id = table.nextId++;
        table.windows.emplace(id, std::move(window));
        return reinterpret_cast<HWND>(id);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<Window> findWindow(HWND handle) {
    WindowTable& table = windowTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.windows.find(idOf(handle));
    return found == table.windows.end() ? nullptr : found->second;
}

std::shared_ptr<Window> removeWindow(HWND handle) {
    WindowTable& table = windowTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.windows.find(idOf(handle));
    if (found == table.windows.end()) {
        return nullptr;
    }
    std::shared_ptr<Window> window = std::move(found->second);
    table.windows.erase(found);
    return window;
}

bool watchSocket(int fd, HWND window, UINT message) {
    SocketTable& sockets = socketTable();
    std::lock_guard<std::mutex> guard(sockets.mutex);
    auto previous = sockets.windows.find(fd);
    if (previous != sockets.windows.end()) {
        if (std::shared_ptr<Window> old = findWindow(previous->second)) {
            old->queue.unwatchSocket(fd);
        }
        sockets.windows.erase(previous);
    }
    std::shared_ptr<Window> target = findWindow(window);
    if (!target || !target->queue.watchSocket(fd, message)) {
        return false;
    }
    try {
        sockets.windows[fd] = window;
    } catch (const std::bad_alloc&) {
        target->queue.unwatchSocket(fd);
        return false;
    }
    return true;
}

void unwatchSocket(int fd) {
    SocketTable& sockets = socketTable();
    std::lock_guard<std::mutex> guard(sockets.mutex);
    auto found = sockets.windows.find(fd);
    if (found == sockets.windows.end()) {
        return;
    }
    if (std::shared_ptr<Window> window = findWindow(found->second)) {
        window->queue.unwatchSocket(fd);
    }
    sockets.windows.erase(found);
}

}  // namespace mutual::platform::posix
