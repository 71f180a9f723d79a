// Descriptors that a child process never inherits: each is made
// close-on-exec in the same call that makes it, so that no fork and exec on
// another thread can come in between.
#pragma once

namespace mutual::platform::posix {

// A non-blocking pipe, both ends close-on-exec: ends[0] reads, ends[1] writes.
bool makeWakePipe(int ends[2]);
// A non-blocking socket, close-on-exec; -1 on failure.
int makeSocket(int domain, int type, int protocol);

}  // namespace mutual::platform::posix
