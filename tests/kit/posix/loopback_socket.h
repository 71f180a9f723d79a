// Datagram sockets on 127.0.0.1 for the POSIX fixtures of the kit (the UDP
// peer and the lossy relay).
#pragma once

#include <cstdint>

#include "kit/loopback_address.h"

namespace mutual::test {

// A datagram socket bound to 127.0.0.1:*port (0: a free port), never
// inherited by a child process; *port becomes the bound port. -1 on failure,
// with nothing left open.
int openLoopbackSocket(std::uint16_t* port);

}  // namespace mutual::test
