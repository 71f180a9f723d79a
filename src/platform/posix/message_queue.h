// The queue behind one message window: posted messages in FIFO order, timer
// ticks and socket read notifications. An owner that watches a socket sleeps
// in its Poller (poller.h), which a descriptor wakes (an eventfd on Linux, a
// pipe elsewhere; close-on-exec); one that watches none sleeps in a Sleeper
// (a futex on Linux), which costs no descriptor read or write per wake-up. Whoever
// changes the queue decides under its lock whether the owner must be woken
// and wakes it once the lock is released, so the woken owner never finds the
// lock still held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "mutual/message_window.h"
#include "base/ring_queue.h"
#include "platform/posix/poller.h"
#include "platform/posix/sleeper.h"

namespace mutual::platform::posix {

class MessageQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Posted messages the queue holds at most; ticks and notifications are
    // not counted (there is at most one of each per timer or socket).
    static constexpr std::size_t kCapacity = 10000;
    // Shorter timer periods are raised to this, as Windows does.
    static constexpr unsigned int kMinTimerPeriodMs = 10;

    // A loop's queue takes the stop request WM_DESTROY even when full.
    explicit MessageQueue(bool forLoop);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // False when the wake-up could not be made; such a queue must not be used.
    bool isValid() const;

    // Never blocks. False once closed or refusing posts, or when full. With
    // wakeNow false the owner is not woken: wakeOwner must follow.
    bool post(UINT message, WPARAM wParam, LPARAM lParam, bool wakeNow = true);
    // Wakes the owner if it sleeps, for posts made without waking it.
    void wakeOwner();

    // Posts the queue takes before it is full; 0 once it refuses posts.
    unsigned int room() const;

    // Takes the next message in queue order, waiting until deadline (none:
    // without limit). Coming back for a message re-arms the sockets whose
    // notification was taken last time. False on time-out or once closed.
    bool take(Message* out, std::optional<Clock::time_point> deadline);
    // As take for the first message, then every further one already queued,
    // up to capacity, in queue order (ending after a stop request). Answers
    // how many were taken: 0 as take's false.
    std::size_t takeAll(Message* out, std::size_t capacity, std::optional<Clock::time_point> deadline);

    // A tick every periodMs while somebody takes; the same id replaces the
    // timer. At most one tick of a timer waits in the queue.
    bool setTimer(UINT id, unsigned int periodMs);
    bool killTimer(UINT id);

    // Queues message (wParam fd, lParam FD_READ and an error code in the high
    // word) when fd is readable; the next only after that one was taken and
    // the owner came back. Watching fd again replaces the message.
    bool watchSocket(int fd, UINT message);
    void unwatchSocket(int fd);

    // Refuses posts from now on and hands back the posts still queued, in
    // order. Timers and sockets are dropped.
    std::vector<Message> refuseAndDrain();
    // Refuses everything; a waiting take answers false.
    void close();

private:
    enum class Kind { Posted, Stop, Tick, Socket };
    enum class WatchState { Armed, Queued, Taken };

    struct Entry {
        Kind kind;
        Message message;
        std::uint64_t serial;  // of the timer or watch that made a tick or notification
    };
    struct Timer {
        UINT id;
        Clock::duration period;
        Clock::time_point due;
        std::uint64_t serial;
        bool tickQueued;
    };
    struct Watch {
        int fd;
        UINT message;
        std::uint64_t serial;
        WatchState state;
    };

    // Under the lock: which sleepers the caller must wake once it has
    // released the lock.
    struct WakeClaim {
        bool descriptor = false;
        bool condition = false;
    };

    bool postStop(const Message& stop, WakeClaim* wake);
    void queueDueTicks(Clock::time_point now);
    bool popDeliverable(Message* out);
    bool hasArmedWatch() const;
    int waitMilliseconds(Clock::time_point now, std::optional<Clock::time_point> deadline) const;
    void waitForEvents(std::unique_lock<std::mutex>& lock, int timeoutMs);
    void waitOnCondition(std::unique_lock<std::mutex>& lock, int timeoutMs);
    void queueNotification(Watch& watch, const Readiness& found);
    void noteDropped(int fd);
    WakeClaim claimWakeUp();
    void wakeUnlocked(WakeClaim wake);

    const bool forLoop;
    mutable std::mutex mutex;
    RingQueue<Entry> entries;  // no allocation per post once grown
    std::size_t postedCount = 0;
    std::vector<Timer> timers;
    std::vector<Watch> watches;
    std::vector<int> droppedWatches;  // since the poller's last wait
    std::uint64_t nextSerial = 1;
    Clock::time_point lastSocketCheck{};
    int pollSleepers = 0;
    int conditionSleepers = 0;
    // A wake-up was signalled (or is about to be) and its sleeper has not
    // come back yet: later changes need not signal again.
    bool descriptorWakePending = false;
    bool conditionWakePending = false;
    bool stopQueued = false;
    bool refusingPosts = false;
    bool closed = false;
    Poller poller;
    Sleeper sleeper;
};

}  // namespace mutual::platform::posix
