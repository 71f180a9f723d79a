// The poll() backend of Poller: portable, and for the one or two sockets an
// engine watches as cheap as any. The set is rebuilt on each wait in a buffer
// kept per thread, so a wait allocates nothing once the set was as large.
#include <poll.h>

#include <new>
#include <vector>

#include "platform/posix/descriptors.h"
#include "platform/posix/poller.h"

namespace mutual::platform::posix {

struct Poller::Backend {
    WakeUp wakeUp;
};

Poller::Poller() : backend(new Backend) {
    if (!makeWakeUp(&backend->wakeUp)) {
        backend->wakeUp = WakeUp{};
    }
}

Poller::~Poller() { closeWakeUp(&backend->wakeUp); }

bool Poller::isValid() const { return backend->wakeUp.readEnd >= 0; }

void Poller::wake() { signalWakeUp(backend->wakeUp); }

// Nothing is registered between waits, so dropped descriptors need nothing.
std::size_t Poller::wait(const Watched& watched, int timeoutMs, Readiness* ready, bool* woken) {
    thread_local std::vector<pollfd> set;
    *woken = false;
    set.clear();
    try {
        set.push_back({backend->wakeUp.readEnd, POLLIN, 0});
        for (std::size_t i = 0; i < watched.count; ++i) {
            set.push_back({watched.fds[i], POLLIN, 0});
        }
    } catch (const std::bad_alloc&) {
        set.resize(1);  // the wake-up alone still ends the wait
    }
    if (::poll(set.data(), static_cast<nfds_t>(set.size()), timeoutMs) <= 0) {
        return 0;
    }
    if (set[0].revents != 0) {
        drainWakeUp(backend->wakeUp);
        *woken = true;
    }
    std::size_t found = 0;
    for (std::size_t i = 1; i < set.size(); ++i) {
        const short revents = set[i].revents;
        if (revents != 0) {
            ready[found++] = {i - 1, (revents & POLLERR) != 0, (revents & POLLNVAL) != 0};
        }
    }
    return found;
}

}  // namespace mutual::platform::posix
