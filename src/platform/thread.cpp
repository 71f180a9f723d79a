// What every platform shares of platform/thread.h: the one-shot event, made
// of the platform's own mutex and condition variable.
#include "platform/thread.h"

namespace mutual::platform {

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
