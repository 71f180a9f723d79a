// Threads, locks, condition variables, one-shot events and the monotonic
// clock the library waits with. Every place the library blocks goes through
// here, so that a platform can see (and, in a simulation, choose) every
// switch from one thread to another. The locks meet the standard's Lockable
// requirements: std::lock_guard and std::unique_lock work with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace mutual::platform {

// The clock of deadlines and time-outs: steady, never set back.
struct MonotonicClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

// A number naming a thread while it lives; 0 names none.
using ThreadId = std::uint64_t;
ThreadId currentThreadId();

class Thread {
public:
    Thread();
    ~Thread();  // the thread must have been joined or detached
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs body on a new thread; false when none could be started.
    bool start(std::function<void()> body);
    bool joinable() const;
    void join();
    void detach();
    // The running thread's id; 0 when not joinable.
    ThreadId id() const;
    bool isCurrent() const { return joinable() && id() == currentThreadId(); }

private:
    struct State;
    State* state;
};

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();
    bool try_lock();

private:
    friend class ConditionVariable;
    struct State;
    State* state;
};

class RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;
    void lock();
    void unlock();
    bool try_lock();

private:
    struct State;
    State* state;
};

class ConditionVariable {
public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void notify_one();
    void notify_all();
    // lock must be held; it is released while waiting and held again after.
    void wait(std::unique_lock<Mutex>& lock);
    // False when the deadline passed.
    bool wait_until(std::unique_lock<Mutex>& lock, MonotonicClock::time_point deadline);

    template <typename Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    // The predicate's last answer.
    template <typename Predicate>
    bool wait_until(std::unique_lock<Mutex>& lock, MonotonicClock::time_point deadline, Predicate ready) {
        while (!ready()) {
            if (!wait_until(lock, deadline)) return ready();
        }
        return true;
    }

private:
    struct State;
    State* state;
};

// Set once, waited for by anyone: a thread telling its starter that it is
// ready.
class OneShotEvent {
public:
    void set();
    void wait();

private:
    Mutex mutex;
    ConditionVariable changed;
    bool isSet = false;
};

}  // namespace mutual::platform
