// Apart from the files that include <termios.h>: <asm/termbits.h> defines
// the same names again.
#include "line_speed.h"

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#else
#include <termios.h>
#endif

namespace pty {

unsigned int ttyBaudRate(int fd) {
#if defined(__linux__)
    struct termios2 line {};
    return ioctl(fd, TCGETS2, &line) == 0 ? line.c_ospeed : 0;
#else
    termios line{};  // the BSDs and macOS keep the rate itself in speed_t
    return tcgetattr(fd, &line) == 0 ? static_cast<unsigned int>(cfgetospeed(&line)) : 0;
#endif
}

}  // namespace pty
