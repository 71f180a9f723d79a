// The speed a tty runs at now, read the way the kernel keeps it: on Linux
// with termios2, so that a custom rate shows as itself and not as the
// "other" code of the table. Also built into the pty broker of the Windows
// stage (tests/wine/pty_broker.cpp), a Linux program.
#pragma once

namespace pty {

// The output speed of the tty fd in baud; 0 when it cannot be read.
unsigned int ttyBaudRate(int fd);

}  // namespace pty
