// Threads and locks of the simulated world: every lock, wait and start is a
// switch point of its scheduler, and time is virtual.
#include "platform/thread.h"

#include <deque>
#include <utility>

#include "platform/sim/world.h"

namespace mutual::platform {

using sim::kNever;
using sim::Nanos;
using sim::World;

// The world's time becomes the duration's count unscaled, which is why wait_until can pass a time
// point's count straight back as a deadline.
MonotonicClock::time_point MonotonicClock::now() { return time_point(duration(World::instance().now())); }

ThreadId currentThreadId() { return World::instance().currentId(); }

struct Thread::State {
    sim::SimThread* thread = nullptr;
};

Thread::Thread() : state(new State) {}
Thread::~Thread() { delete state; }

bool Thread::start(std::function<void()> body) {
    state->thread = World::instance().spawn(std::move(body));
    return true;
}

bool Thread::joinable() const { return state->thread != nullptr; }

// Clearing the pointer afterwards makes joinable() false, as detach() does too.
void Thread::join() {
    World::instance().join(state->thread);
    state->thread = nullptr;
}

void Thread::detach() {
    World::instance().detach(state->thread);
    state->thread = nullptr;
}

ThreadId Thread::id() const { return World::instance().idOf(state->thread); }

namespace {

// Owner and depth of a simulated lock.
struct Ownership {
    // 0 means free, so a thread's id must never be 0. The depth is above 0 exactly while there is
    // an owner.
    ThreadId owner = 0;
    int depth = 0;

    // Never waits: it fails when another thread holds the lock, or when the caller holds it and
    // recursive is false. A recursive owner locking twice reaches depth 2 and needs two give()
    // calls to free it.
    bool tryTake(ThreadId me, bool recursive) {
        if (owner != 0 && !(recursive && owner == me)) return false;
        owner = me;
        ++depth;
        return true;
    }
    // The yield lets other threads run even when the lock is free. The wait's condition answers 0
    // for "ready now" and kNever for "not yet". Being woken does not grant the lock, since another
    // thread may take it first, hence the loop around tryTake.
    void take(ThreadId me, bool recursive) {
        World& world = World::instance();
        world.yield();
        while (!tryTake(me, recursive)) {
            world.waitUntil([this] { return owner == 0 ? Nanos{0} : kNever; });
        }
    }
    void give() {
        if (--depth == 0) owner = 0;
    }
};

}  // namespace

struct Mutex::State {
    Ownership lock;
};

Mutex::Mutex() : state(new State) {}
Mutex::~Mutex() { delete state; }
void Mutex::lock() { state->lock.take(currentThreadId(), false); }
void Mutex::unlock() { state->lock.give(); }
bool Mutex::try_lock() { return state->lock.tryTake(currentThreadId(), false); }

struct RecursiveMutex::State {
    Ownership lock;
};

RecursiveMutex::RecursiveMutex() : state(new State) {}
RecursiveMutex::~RecursiveMutex() { delete state; }
void RecursiveMutex::lock() { state->lock.take(currentThreadId(), true); }
void RecursiveMutex::unlock() { state->lock.give(); }
bool RecursiveMutex::try_lock() { return state->lock.tryTake(currentThreadId(), true); }

struct ConditionVariable::State {
    std::deque<bool*> waiters;  // oldest first; each points at its waiter's flag
};

ConditionVariable::ConditionVariable() : state(new State) {}
ConditionVariable::~ConditionVariable() { delete state; }

// With no waiter the notification is not remembered. A flagged waiter leaves the queue at once, so
// a second call reaches the next oldest instead of the same one.
void ConditionVariable::notify_one() {
    if (state->waiters.empty()) return;
    *state->waiters.front() = true;
    state->waiters.pop_front();
}

void ConditionVariable::notify_all() {
    for (bool* waiter : state->waiters) *waiter = true;
    state->waiters.clear();
}

namespace {

// The flag lives on this stack, so its address must be out of the queue before the function
// returns: a notifier removes it when setting the flag, and a timed-out wait removes it itself.
// The flag is queued before the mutex is released, so a notification sent right after the release
// still finds it.
bool waitFor(std::deque<bool*>& waiters, std::unique_lock<Mutex>& lock, Nanos deadline) {
    bool notified = false;
    waiters.push_back(&notified);
    lock.unlock();
    World::instance().waitUntil([&notified, deadline] { return notified ? Nanos{0} : deadline; });
    if (!notified) {
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (*it == &notified) {
                waiters.erase(it);
                break;
            }
        }
    }
    // The lock is taken again on a time-out as well, so the call may return later than its
    // deadline. The result says only whether a notification came.
    lock.lock();
    return notified;
}

}  // namespace

void ConditionVariable::wait(std::unique_lock<Mutex>& lock) { waitFor(state->waiters, lock, kNever); }

bool ConditionVariable::wait_until(std::unique_lock<Mutex>& lock, MonotonicClock::time_point deadline) {
    return waitFor(state->waiters, lock, deadline.time_since_epoch().count());
}

}  // namespace mutual::platform
