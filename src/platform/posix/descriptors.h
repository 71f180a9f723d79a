// Descriptors that a child process never inherits: each is made
// close-on-exec in the same call that makes it, so that no fork and exec on
// another thread can come in between.
#pragma once

namespace mutual::platform::posix {

// A non-blocking pipe, both ends close-on-exec: ends[0] reads, ends[1] writes.
bool makeWakePipe(int ends[2]);
// A non-blocking socket, close-on-exec; -1 on failure.
int makeSocket(int domain, int type, int protocol);

// What wakes a thread asleep in poll(): readable from the first signal until
// drained, whatever number of signals came in between. An eventfd on Linux
// (both ends are the one descriptor, and one read drains it), a pipe
// elsewhere. Non-blocking, close-on-exec.
struct WakeUp {
    int readEnd = -1;
    int writeEnd = -1;
};
bool makeWakeUp(WakeUp* wake);
void signalWakeUp(const WakeUp& wake);
// Takes back the signals that came; one read.
void drainWakeUp(const WakeUp& wake);
void closeWakeUp(WakeUp* wake);

}  // namespace mutual::platform::posix
