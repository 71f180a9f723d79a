// The wait of a message queue whose owner watches sockets: sleeps until one
// of the given descriptors is readable, the wake-up is signalled or the time
// is up. The queue says which descriptors on each wait; a backend keeps what
// its system call needs between waits. The build picks one backend file
// (MUTUAL_POSIX_POLLER): poll_poller.cpp, the portable default, is the only
// one today; an epoll or kqueue backend is a file of the same functions.
#pragma once

#include <cstddef>
#include <memory>

namespace mutual::platform::posix {

// What one wait found of one descriptor the caller gave.
struct Readiness {
    std::size_t index;  // into the caller's descriptors
    bool error;         // an error is pending on it (readable too, to clear it)
    bool invalid;       // not an open descriptor any more
};

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // False when the wake-up could not be made; such a poller must not be used.
    bool isValid() const;

    // From any thread: ends a wait that is under way or the next one. Signals
    // that come before the sleeper is back count as one.
    void wake();

    // What one wait looks at: the descriptors to watch, and those the queue
    // stopped watching since the last wait (closed perhaps, their numbers
    // free for another file), which a backend that registers descriptors
    // must drop before it looks at fds.
    struct Watched {
        const int* fds;
        std::size_t count;
        const int* dropped;
        std::size_t droppedCount;
    };

    // Waits up to timeoutMs (-1 without limit, 0 only a look) until one of
    // the watched descriptors is readable or wake() was called; never called
    // by two threads at once. Fills ready (room for watched.count) and
    // answers how many were found; *woken tells whether a wake() ended or met
    // the wait (it is taken back). 0 also on time-out and on an interrupted
    // wait.
    std::size_t wait(const Watched& watched, int timeoutMs, Readiness* ready, bool* woken);

private:
    struct Backend;
    std::unique_ptr<Backend> backend;
};

}  // namespace mutual::platform::posix
