// Threads and locks as the standard library has them, for the POSIX and the
// Windows platform alike: thin wrappers.
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

namespace mutual::platform {

namespace {

// Starts at 1 because 0 means no id yet; start() and currentThreadId() draw from this one counter,
// so two threads don't get the same number.
std::atomic<ThreadId> nextThreadId{1};
thread_local ThreadId ownThreadId = 0;

}  // namespace

MonotonicClock::time_point MonotonicClock::now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return time_point(std::chrono::duration_cast<duration>(since));
}

// A thread not begun by Thread::start(), such as the main one, takes its number at its first call
// here and keeps it.
ThreadId currentThreadId() {
    if (ownThreadId == 0) ownThreadId = nextThreadId.fetch_add(1);
    return ownThreadId;
}

struct Thread::State {
    std::thread thread;
    ThreadId id = 0;
};

Thread::Thread() : state(new State) {}

// std::thread calls std::terminate when destroyed while still joinable, so join() or detach() must
// come first.
Thread::~Thread() { delete state; }

bool Thread::start(std::function<void()> body) {
    // Taken before the thread exists so that body can already see it; a failed start uses the
    // number up: if 5 fails, the next start gets 6 or later.
    const ThreadId id = nextThreadId.fetch_add(1);
    try {
        // Assigning over a std::thread that is still joinable calls std::terminate, so an earlier
        // thread must be joined or detached before start() is called again.
        state->thread = std::thread([id, body = std::move(body)] {
            ownThreadId = id;
            body();
        });
    } catch (const std::exception&) {
        return false;
    }
    state->id = id;
    return true;
}

bool Thread::joinable() const { return state->thread.joinable(); }

void Thread::join() {
    state->thread.join();
    state->id = 0;
}

void Thread::detach() {
    state->thread.detach();
    state->id = 0;
}

ThreadId Thread::id() const { return state->thread.joinable() ? state->id : 0; }

// ConditionVariable, a friend of Mutex, reaches through this to the std::mutex that
// std::condition_variable needs.
struct Mutex::State {
    std::mutex mutex;
};

Mutex::Mutex() : state(new State) {}
Mutex::~Mutex() { delete state; }
void Mutex::lock() { state->mutex.lock(); }
void Mutex::unlock() { state->mutex.unlock(); }
bool Mutex::try_lock() { return state->mutex.try_lock(); }

// The owning thread may lock again, and must unlock as often as it locked before another thread
// gets in.
struct RecursiveMutex::State {
    std::recursive_mutex mutex;
};

RecursiveMutex::RecursiveMutex() : state(new State) {}
RecursiveMutex::~RecursiveMutex() { delete state; }
void RecursiveMutex::lock() { state->mutex.lock(); }
void RecursiveMutex::unlock() { state->mutex.unlock(); }
bool RecursiveMutex::try_lock() { return state->mutex.try_lock(); }

struct ConditionVariable::State {
    std::condition_variable condition;
};

ConditionVariable::ConditionVariable() : state(new State) {}
ConditionVariable::~ConditionVariable() { delete state; }
void ConditionVariable::notify_one() { state->condition.notify_one(); }
void ConditionVariable::notify_all() { state->condition.notify_all(); }

// The caller's lock stays the owner: the standard lock adopts the mutex for
// the wait and gives it back after.
void ConditionVariable::wait(std::unique_lock<Mutex>& lock) {
    std::unique_lock<std::mutex> inner(lock.mutex()->state->mutex, std::adopt_lock);
    state->condition.wait(inner);
    // Lets go without unlocking; otherwise inner's destructor would unlock the mutex while the
    // caller's lock still counts it as held.
    inner.release();
}

bool ConditionVariable::wait_until(std::unique_lock<Mutex>& lock, MonotonicClock::time_point deadline) {
    std::unique_lock<std::mutex> inner(lock.mutex()->state->mutex, std::adopt_lock);
    // Both clocks count from the same epoch.
    const std::chrono::steady_clock::time_point until(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline.time_since_epoch()));
    // A spurious wake also counts as notified, so true doesn't prove that the condition holds; the
    // overload with a predicate checks again.
    const bool notified = state->condition.wait_until(inner, until) == std::cv_status::no_timeout;
    inner.release();
    return notified;
}

}  // namespace mutual::platform
