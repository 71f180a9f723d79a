// What every platform shares of platform/thread.h: a thread's moves, which
// only swap the platform's state, and the one-shot event, made of the
// platform's own mutex and condition variable.
#include "platform/thread.h"

#include <utility>

namespace mutual::platform {

// The moved-from thread keeps a state of its own, not joinable.
Thread::Thread(Thread&& other) noexcept : Thread() { std::swap(state, other.state); }

Thread& Thread::operator=(Thread&& other) noexcept {
    std::swap(state, other.state);
    return *this;
}

void OneShotEvent::set() {
    std::lock_guard<Mutex> guard(mutex);
    isSet = true;
    changed.notify_all();
}

void OneShotEvent::wait() {
    std::unique_lock<Mutex> guard(mutex);
    changed.wait(guard, [this] { return isSet; });
}

}  // namespace mutual::platform
