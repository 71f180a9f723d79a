// Message windows of the simulated world: the same queue rules as the posix
// platform (bounded posts, one pending tick per timer, one socket
// notification at a time, WM_DESTROY past the bound), over virtual time.
#include "platform/window.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/sim/window_table.h"
#include "platform/sim/world.h"

namespace mutual::platform {

namespace sim {

namespace {

// Bounds entries of kind Posted alone: stop, tick and socket entries are not counted in
// postedCount, so the deque can hold more than this.
constexpr std::size_t kCapacity = 10000;
// setWindowTimer raises shorter periods to this. A period of 0 would leave due at now in
// queueDueTicks, and virtual time could not move past a timer that is always due.
constexpr unsigned int kMinTimerPeriodMs = 10;

struct Table {
    std::map<std::uintptr_t, std::shared_ptr<SimWindow>> windows;
    // Counts up within a run, and resetWindows puts it back to the start. Equal runs thus hand out
    // equal handles, which matters because addWindow mixes them into the digest.
    std::uintptr_t nextId = 0x10000;
};

Table& table() {
    static Table* made = new Table;
    return *made;
}

// Queues at most one tick per timer and drops the periods missed. With a period of 10 ms, due at
// 20 and now at 47, one tick is queued; due moves to 30, is still past, and so becomes 57.
void queueDueTicks(SimWindow& window, Nanos now) {
    for (SimWindow::Timer& timer : window.timers) {
        if (timer.due > now) continue;
        if (!timer.tickQueued) {
            window.entries.push_back({SimWindow::Kind::Tick, {WM_TIMER, static_cast<WPARAM>(timer.id), 0}, timer.serial});
            timer.tickQueued = true;
        }
        timer.due += timer.period;
        if (timer.due <= now) timer.due = now + timer.period;
    }
}

// A watch goes from Armed to Queued here, to Taken in popDeliverable and back to Armed in the next
// take, so datagrams arriving in between add no second entry.
void queueReadySockets(SimWindow& window, Nanos now) {
    for (SimWindow::Watch& watch : window.watches) {
        if (watch.state != SimWindow::WatchState::Armed || socketNextArrival(watch.socket) > now) continue;
        window.entries.push_back(
            {SimWindow::Kind::Socket, {watch.message, static_cast<WPARAM>(watch.socket), FD_READ}, watch.serial});
        watch.state = SimWindow::WatchState::Queued;
    }
}

// The queue must not be empty. Answers false, with out untouched, when the front entry belongs to
// a timer or watch since removed or replaced; that entry is gone too, so take goes on to the next
// one.
bool popDeliverable(SimWindow& window, Message* out) {
    const SimWindow::Entry entry = window.entries.front();
    window.entries.pop_front();
    switch (entry.kind) {
        case SimWindow::Kind::Posted:
            --window.postedCount;
            break;
        case SimWindow::Kind::Stop:
            window.stopQueued = false;
            break;
        case SimWindow::Kind::Tick: {
            // Matched by serial, not by id: a timer set again under the same id has a new serial,
            // so a tick of the old timer is not mistaken for one of the new.
            auto timer = std::find_if(window.timers.begin(), window.timers.end(),
                                      [&](const SimWindow::Timer& t) { return t.serial == entry.serial; });
            if (timer == window.timers.end()) return false;
            timer->tickQueued = false;
            break;
        }
        case SimWindow::Kind::Socket: {
            auto watch = std::find_if(window.watches.begin(), window.watches.end(),
                                      [&](const SimWindow::Watch& w) { return w.serial == entry.serial; });
            if (watch == window.watches.end()) return false;
            watch->state = SimWindow::WatchState::Taken;
            break;
        }
    }
    *out = entry.message;
    return true;
}

// When the window's owner can go on: at once when something waits, else
// at the next tick, datagram or deadline.
Nanos wakeTime(const SimWindow& window, Nanos deadline) {
    // A run's clock starts above 0, so this answer counts as already past and makes the owner
    // ready at once.
    if (window.closed || !window.entries.empty()) return 0;
    Nanos wake = deadline;
    for (const SimWindow::Timer& timer : window.timers) wake = std::min(wake, timer.due);
    for (const SimWindow::Watch& watch : window.watches) {
        if (watch.state == SimWindow::WatchState::Armed) wake = std::min(wake, socketNextArrival(watch.socket));
    }
    return wake;
}

}  // namespace

void resetWindows() { table() = Table(); }

HWND addWindow(WindowHandler* handler) {
    Table& windows = table();
    const std::uintptr_t id = windows.nextId++;
    windows.windows.emplace(id, std::make_shared<SimWindow>(handler));
    World::instance().note(0x8000 + id);
    return reinterpret_cast<HWND>(id);
}

std::shared_ptr<SimWindow> findWindow(HWND handle) {
    Table& windows = table();
    auto found = windows.windows.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == windows.windows.end() ? nullptr : found->second;
}

// The returned pointer keeps the window alive after its handle stops resolving, so the caller can
// still finish with it. Null when the handle is unknown.
std::shared_ptr<SimWindow> removeWindow(HWND handle) {
    Table& windows = table();
    auto found = windows.windows.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == windows.windows.end()) return nullptr;
    std::shared_ptr<SimWindow> window = std::move(found->second);
    windows.windows.erase(found);
    return window;
}

// An owner waiting in take wakes, since wakeTime answers 0 once closed is set, and its take
// returns false. Whoever still holds the window finds it empty and refusing posts.
void closeWindow(SimWindow& window) {
    window.closed = true;
    window.refusing = true;
    window.entries.clear();
    window.postedCount = 0;
    window.timers.clear();
    window.watches.clear();
}

bool post(SimWindow& window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (window.closed || window.refusing) return false;
    // A window with a handler takes its stop even when 10000 posts wait. A second WM_DESTROY is
    // answered true but adds nothing, so its parameters are dropped. Without a handler, WM_DESTROY
    // is an ordinary post and counts against the bound.
    if (window.forLoop && message == WM_DESTROY) {
        if (!window.stopQueued) {
            window.entries.push_back({SimWindow::Kind::Stop, {message, wParam, lParam}, 0});
            window.stopQueued = true;
        }
        return true;
    }
    if (window.postedCount >= kCapacity) return false;
    window.entries.push_back({SimWindow::Kind::Posted, {message, wParam, lParam}, 0});
    ++window.postedCount;
    return true;
}

bool take(SimWindow& window, Message* out, Nanos deadline) {
    World& world = World::instance();
    world.yield();
    // Asking for the next message ends the handling of the last one. A datagram still waiting on
    // the socket is therefore announced again.
    for (SimWindow::Watch& watch : window.watches) {
        if (watch.state == SimWindow::WatchState::Taken) watch.state = SimWindow::WatchState::Armed;
    }
    for (;;) {
        if (window.closed) return false;
        queueDueTicks(window, world.now());
        queueReadySockets(window, world.now());
        // Looked at before the deadline, so a message due exactly at the deadline is still
        // delivered, and a deadline already past turns the call into a poll.
        if (!window.entries.empty()) {
            if (popDeliverable(window, out)) return true;
            continue;
        }
        if (world.now() >= deadline) return false;
        // The scheduler evaluates this condition on whichever thread gives up the baton, so the
        // window must outlive the wait. It is worked out afresh each time, which lets a post or a
        // new timer cut the wait short.
        world.waitUntil([&window, deadline] { return wakeTime(window, deadline); });
    }
}

bool watchSocket(unsigned int socket, HWND handle, UINT message) {
    // Keeps a socket in at most one watch across all windows. As it comes first, the old watch is
    // gone even when the new window is missing or refuses.
    unwatchSocket(socket);
    std::shared_ptr<SimWindow> window = findWindow(handle);
    if (!window || window->closed || window->refusing) return false;
    window->watches.push_back({socket, message, window->nextSerial++, SimWindow::WatchState::Armed});
    return true;
}

// Notifications already queued stay in the deque; popDeliverable discards them because their
// serial matches no watch any more.
void unwatchSocket(unsigned int socket) {
    for (auto& [id, window] : table().windows) {
        auto& watches = window->watches;
        watches.erase(std::remove_if(watches.begin(), watches.end(),
                                     [socket](const SimWindow::Watch& w) { return w.socket == socket; }),
                      watches.end());
    }
}

}  // namespace sim

using sim::kNever;
using sim::World;

// WM_CREATE goes straight to the handler on the calling thread, not through the queue. The handle
// is already in the table by then, so the handler can post to its window or set timers on it.
HWND createThreadWindow(WindowHandler* handler) {
    if (handler == nullptr) return nullptr;
    World::instance().yield();
    HWND handle = sim::addWindow(handler);
    handler->handleWindowMessage(handle, WM_CREATE, 0, 0);
    return handle;
}

int runWindowLoop(HWND handle) {
    // Held for the whole loop, so the window stays valid after its handle leaves the table.
    std::shared_ptr<sim::SimWindow> window = sim::findWindow(handle);
    if (!window || window->handler == nullptr) return -1;
    Message message;
    World& world = World::instance();
    while (sim::take(*window, &message, kNever)) {
        if (world.observer() != nullptr) {
            world.observer()->messageTaken(handle, message.message, message.wParam, message.lParam);
        }
        window->handler->handleWindowMessage(handle, message.message, message.wParam, message.lParam);
        if (message.message == WM_DESTROY) {
            // Posts accepted before the stop still reach the handler, in order.
            window->refusing = true;
            // Swapped out so that handlers called below cannot disturb the iteration. If a post
            // and a tick were queued behind the stop, the post is delivered here and the tick is
            // dropped.
            std::deque<sim::SimWindow::Entry> left;
            left.swap(window->entries);
            window->timers.clear();
            window->watches.clear();
            for (const sim::SimWindow::Entry& entry : left) {
                if (entry.kind == sim::SimWindow::Kind::Posted) {
                    window->handler->handleWindowMessage(handle, entry.message.message, entry.message.wParam,
                                                         entry.message.lParam);
                }
            }
            sim::removeWindow(handle);
            sim::closeWindow(*window);
            return 0;
        }
    }
    // With kNever as the deadline, take gives false only for a closed window. Removing a handle
    // that is already gone does nothing.
    sim::removeWindow(handle);
    return 0;
}

bool postWindowMessage(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    World& world = World::instance();
    world.yield();
    std::shared_ptr<sim::SimWindow> window = sim::findWindow(handle);
    const bool posted = window && sim::post(*window, message, wParam, lParam);
    // The low bit holds the outcome: message 0x0400 feeds 0x801 into the digest when accepted and
    // 0x800 when refused.
    world.note((static_cast<std::uint64_t>(message) << 1) | (posted ? 1 : 0));
    if (world.observer() != nullptr) {
        if (posted) {
            world.observer()->messagePosted(handle, message, wParam, lParam);
        } else {
            world.observer()->messageRefused(handle, message, wParam, lParam);
        }
    }
    return posted;
}

// A post wakes the simulated owner at once; the schedule decides when it runs.
DeferredWakes::DeferredWakes() = default;
DeferredWakes::~DeferredWakes() = default;

// Counts room for ordinary posts: with 9990 waiting it answers 10. A stop is accepted even when
// this answers 0 for a full queue.
unsigned int windowRoom(HWND handle) {
    std::shared_ptr<sim::SimWindow> window = sim::findWindow(handle);
    if (!window) return kRoomUnknown;
    if (window->closed || window->refusing) return 0;
    return static_cast<unsigned int>(sim::kCapacity - window->postedCount);
}

bool windowExists(HWND handle) { return sim::findWindow(handle) != nullptr; }

// The simulated world runs every "thread" on one real thread.
bool windowOwnedByCallingThread(HWND handle) { return windowExists(handle); }

// Setting an id again replaces its timer and restarts the period from now. The new serial also
// orphans a tick the old timer had queued.
bool setWindowTimer(HWND handle, UINT id, unsigned int periodMs) {
    std::shared_ptr<sim::SimWindow> window = sim::findWindow(handle);
    if (!window || window->closed || window->refusing) return false;
    // A request for 3 ms becomes 10 ms, stored as 10,000,000 ns.
    const sim::Nanos period = std::max(periodMs, sim::kMinTimerPeriodMs) * sim::kMillisecond;
    auto& timers = window->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [id](const sim::SimWindow::Timer& t) { return t.id == id; }),
                 timers.end());
    timers.push_back({id, period, World::instance().now() + period, window->nextSerial++, false});
    return true;
}

// A tick already queued is not delivered after this, since popDeliverable finds no timer with its
// serial.
bool killWindowTimer(HWND handle, UINT id) {
    std::shared_ptr<sim::SimWindow> window = sim::findWindow(handle);
    if (!window) return false;
    auto& timers = window->timers;
    auto found = std::find_if(timers.begin(), timers.end(), [id](const sim::SimWindow::Timer& t) { return t.id == id; });
    if (found == timers.end()) return false;
    timers.erase(found);
    return true;
}

}  // namespace mutual::platform
