#include "platform/posix/message_queue.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace mutual::platform::posix {

namespace {

// While posts keep the queue busy, readable sockets are still looked at this
// often, so that a flood of posts cannot starve the notifications.
constexpr auto kSocketCheckInterval = std::chrono::milliseconds(1);

// Reads and clears the socket's pending error, as its notification carries it.
int takeSocketError(int fd) {
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return errno;
    }
    return error;
}

template <typename Item, typename Key>
auto findBy(std::vector<Item>& items, Key Item::*key, Key value) {
    return std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.*key == value; });
}

// Puts item in place of the one with the same key, or adds it.
template <typename Item, typename Key>
bool replaceOrAdd(std::vector<Item>& items, Key Item::*key, const Item& item) {
    auto found = findBy(items, key, item.*key);
    try {
        if (found != items.end()) {
            *found = item;
        } else {
            items.push_back(item);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

MessageQueue::MessageQueue(bool forLoop) : forLoop(forLoop) {}

MessageQueue::~MessageQueue() = default;

bool MessageQueue::isValid() const { return poller.isValid(); }

bool MessageQueue::post(UINT message, WPARAM wParam, LPARAM lParam, bool wakeNow) {
    WakeClaim wake;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (closed || refusingPosts) {
            return false;
        }
        if (forLoop && message == WM_DESTROY) {
            if (!postStop({message, wParam, lParam}, &wake)) {
                return false;
            }
        } else {
            if (postedCount >= kCapacity) {
                return false;
            }
            try {
                entries.push_back({Kind::Posted, {message, wParam, lParam}, 0});
            } catch (const std::bad_alloc&) {
                return false;
            }
            ++postedCount;
            if (wakeNow) {
                wake = claimWakeUp();
            }
        }
    }
    wakeUnlocked(wake);
    return true;
}

void MessageQueue::wakeOwner() {
    WakeClaim wake;
    {
        std::lock_guard<std::mutex> guard(mutex);
        wake = claimWakeUp();
    }
    wakeUnlocked(wake);
}

unsigned int MessageQueue::room() const {
    std::lock_guard<std::mutex> guard(mutex);
    return closed || refusingPosts ? 0 : static_cast<unsigned int>(kCapacity - postedCount);
}

// Outside the bound, and one at a time: the loop ends at the first anyway.
bool MessageQueue::postStop(const Message& stop, WakeClaim* wake) {
    if (!stopQueued) {
        try {
            entries.push_back({Kind::Stop, stop, 0});
        } catch (const std::bad_alloc&) {
            return false;
        }
        stopQueued = true;
        *wake = claimWakeUp();
    }
    return true;
}

bool MessageQueue::take(Message* out, std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    for (Watch& watch : watches) {
        if (watch.state == WatchState::Taken) {
            watch.state = WatchState::Armed;
        }
    }
    bool lastLookDone = false;
    for (;;) {
        if (closed) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        queueDueTicks(now);
        int timeoutMs = 0;
        if (!entries.empty()) {
            const bool socketsDue = hasArmedWatch() && now - lastSocketCheck >= kSocketCheckInterval;
            if (!socketsDue) {
                if (popDeliverable(out)) {
                    return true;
                }
                continue;
            }
        } else if (deadline && now >= *deadline) {
            // Time is up: one last look at the sockets, then give up.
            if (lastLookDone) {
                return false;
            }
            lastLookDone = true;
        } else {
            timeoutMs = waitMilliseconds(now, deadline);
        }
        waitForEvents(lock, timeoutMs);
    }
}

std::size_t MessageQueue::takeAll(Message* out, std::size_t capacity, std::optional<Clock::time_point> deadline) {
    if (capacity == 0 || !take(out, deadline)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(mutex);
    std::size_t taken = 1;
    while (taken < capacity && !closed && !entries.empty() && out[taken - 1].message != WM_DESTROY) {
        if (popDeliverable(&out[taken])) {
            ++taken;
        }
    }
    return taken;
}

bool MessageQueue::setTimer(UINT id, unsigned int periodMs) {
    WakeClaim wake;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (closed || refusingPosts) {
            return false;
        }
        const Clock::duration period = std::chrono::milliseconds(std::max(periodMs, kMinTimerPeriodMs));
        // A tick of a replaced timer that still waits is dropped by its serial.
        if (!replaceOrAdd(timers, &Timer::id, {id, period, Clock::now() + period, nextSerial++, false})) {
            return false;
        }
        wake = claimWakeUp();
    }
    wakeUnlocked(wake);
    return true;
}

bool MessageQueue::killTimer(UINT id) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = findBy(timers, &Timer::id, id);
    if (found == timers.end()) {
        return false;
    }
    timers.erase(found);
    return true;
}

bool MessageQueue::watchSocket(int fd, UINT message) {
    WakeClaim wake;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (closed || refusingPosts) {
            return false;
        }
        if (findBy(watches, &Watch::fd, fd) != watches.end()) {
            noteDropped(fd);  // the number may name another file by now
        }
        if (!replaceOrAdd(watches, &Watch::fd, {fd, message, nextSerial++, WatchState::Armed})) {
            return false;
        }
        wake = claimWakeUp();
    }
    wakeUnlocked(wake);
    return true;
}

void MessageQueue::unwatchSocket(int fd) {
    WakeClaim wake;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const auto kept = std::remove_if(watches.begin(), watches.end(), [fd](const Watch& w) { return w.fd == fd; });
        if (kept != watches.end()) {
            noteDropped(fd);
        }
        watches.erase(kept, watches.end());
        // A sleeping owner waits anew without the socket.
        wake = claimWakeUp();
    }
    wakeUnlocked(wake);
}

// Told to the poller on its next wait. Kept once per number, so the list
// stays short while the owner waits on nothing but posts; a drop that cannot
// be recorded leaves at worst a registration the kernel removed on close.
void MessageQueue::noteDropped(int fd) {
    if (std::find(droppedWatches.begin(), droppedWatches.end(), fd) != droppedWatches.end()) {
        return;
    }
    try {
        droppedWatches.push_back(fd);
    } catch (const std::bad_alloc&) {
    }
}

std::vector<Message> MessageQueue::refuseAndDrain() {
    std::lock_guard<std::mutex> guard(mutex);
    refusingPosts = true;
    std::vector<Message> posts;
    posts.reserve(postedCount);
    for (const Entry& entry : entries) {
        if (entry.kind == Kind::Posted) {
            posts.push_back(entry.message);
        }
    }
    entries.clear();
    postedCount = 0;
    stopQueued = false;
    timers.clear();
    watches.clear();
    return posts;
}

void MessageQueue::close() {
    WakeClaim wake;
    {
        std::lock_guard<std::mutex> guard(mutex);
        closed = true;
        refusingPosts = true;
        entries.clear();
        postedCount = 0;
        stopQueued = false;
        timers.clear();
        watches.clear();
        wake = claimWakeUp();
    }
    wakeUnlocked(wake);
}

void MessageQueue::queueDueTicks(Clock::time_point now) {
    for (Timer& timer : timers) {
        if (timer.due > now) {
            continue;
        }
        if (!timer.tickQueued) {
            entries.push_back({Kind::Tick, {WM_TIMER, static_cast<WPARAM>(timer.id), 0}, timer.serial});
            timer.tickQueued = true;
        }
        // Missed periods are not made up for: one tick stands for them all.
        timer.due += timer.period;
        if (timer.due <= now) {
            timer.due = now + timer.period;
        }
    }
}

bool MessageQueue::popDeliverable(Message* out) {
    const Entry entry = entries.front();
    entries.pop_front();
    switch (entry.kind) {
        case Kind::Posted:
            --postedCount;
            break;
        case Kind::Stop:
            stopQueued = false;
            break;
        case Kind::Tick: {
            auto timer = findBy(timers, &Timer::serial, entry.serial);
            if (timer == timers.end()) {
                return false;  // killed or replaced since
            }
            timer->tickQueued = false;
            break;
        }
        case Kind::Socket: {
            auto watch = findBy(watches, &Watch::serial, entry.serial);
            if (watch == watches.end()) {
                return false;  // the socket was closed or watched anew since
            }
            watch->state = WatchState::Taken;
            break;
        }
    }
    *out = entry.message;
    return true;
}

bool MessageQueue::hasArmedWatch() const {
    return std::any_of(watches.begin(), watches.end(), [](const Watch& w) { return w.state == WatchState::Armed; });
}

int MessageQueue::waitMilliseconds(Clock::time_point now, std::optional<Clock::time_point> deadline) const {
    std::optional<Clock::time_point> wakeAt = deadline;
    for (const Timer& timer : timers) {
        if (!wakeAt || timer.due < *wakeAt) {
            wakeAt = timer.due;
        }
    }
    if (!wakeAt) {
        return -1;
    }
    // Rounded up, so that the wait never ends just before the moment.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*wakeAt - now).count();
    const long long millis = (std::max<long long>(micros, 0) + 999) / 1000;
    return static_cast<int>(std::min<long long>(millis, INT_MAX));
}

void MessageQueue::waitForEvents(std::unique_lock<std::mutex>& lock, int timeoutMs) {
    if (!hasArmedWatch()) {
        // No socket to look at: a look without waiting has nothing to do.
        if (timeoutMs != 0) {
            waitOnCondition(lock, timeoutMs);
        }
        lastSocketCheck = Clock::now();
        return;
    }
    // Kept per thread and reused, so that a wait allocates nothing once the
    // set has been as large before.
    thread_local std::vector<int> fds;
    thread_local std::vector<std::uint64_t> serials;
    thread_local std::vector<Readiness> found;
    fds.clear();
    serials.clear();
    try {
        for (const Watch& watch : watches) {
            if (watch.state == WatchState::Armed) {
                fds.push_back(watch.fd);
                serials.push_back(watch.serial);
            }
        }
        found.resize(fds.size());
    } catch (const std::bad_alloc&) {
        fds.clear();  // the wake-up alone still ends the wait
        serials.clear();
    }
    if (timeoutMs != 0) {
        ++pollSleepers;
    }
    thread_local std::vector<int> dropped;
    dropped.swap(droppedWatches);
    droppedWatches.clear();
    lock.unlock();
    bool woken = false;
    const std::size_t ready =
        poller.wait({fds.data(), fds.size(), dropped.data(), dropped.size()}, timeoutMs, found.data(), &woken);
    lock.lock();
    if (timeoutMs != 0) {
        --pollSleepers;
    }
    lastSocketCheck = Clock::now();
    if (woken) {
        descriptorWakePending = false;
    }
    for (std::size_t i = 0; i < ready; ++i) {
        // Only a watch that is still the same one and still armed counts: the
        // socket may have been closed, or its number reused, during the wait.
        auto watch = findBy(watches, &Watch::serial, serials[found[i].index]);
        if (watch != watches.end() && watch->state == WatchState::Armed) {
            queueNotification(*watch, found[i]);
        }
    }
    watches.erase(std::remove_if(watches.begin(), watches.end(), [](const Watch& w) { return w.fd < 0; }),
                  watches.end());
}

void MessageQueue::queueNotification(Watch& watch, const Readiness& found) {
    if (found.invalid) {
        watch.fd = -1;  // closed behind our back: nothing more to watch
        return;
    }
    const int error = found.error ? takeSocketError(watch.fd) : 0;
    const std::uint32_t event = FD_READ | (static_cast<std::uint32_t>(error & 0xFFFF) << 16);
    const LPARAM lParam = static_cast<LPARAM>(event);
    try {
        entries.push_back({Kind::Socket, {watch.message, static_cast<WPARAM>(watch.fd), lParam}, watch.serial});
    } catch (const std::bad_alloc&) {
        return;  // stays armed: the next look tries again
    }
    watch.state = WatchState::Queued;
}

// With no socket to watch, the poller would only wait for its wake-up:
// the sleeper waits for the same changes for less. Watching a
// socket or posting wakes it, and the next wait picks its way anew.
void MessageQueue::waitOnCondition(std::unique_lock<std::mutex>& lock, int timeoutMs) {
    ++conditionSleepers;
    sleeper.wait(lock, timeoutMs);
    --conditionSleepers;
    conditionWakePending = false;
}

MessageQueue::WakeClaim MessageQueue::claimWakeUp() {
    // One signal wakes the sleeper and every later wait until it is back, so
    // a burst of posts costs one wake-up, not one each.
    WakeClaim claim;
    if (pollSleepers > 0 && !descriptorWakePending) {
        descriptorWakePending = true;
        claim.descriptor = true;
    }
    if (conditionSleepers > 0 && !conditionWakePending) {
        conditionWakePending = true;
        claim.condition = true;
    }
    return claim;
}

void MessageQueue::wakeUnlocked(WakeClaim wake) {
    if (wake.descriptor) {
        poller.wake();
    }
    if (wake.condition) {
        sleeper.wakeAll();
    }
}

}  // namespace mutual::platform::posix
