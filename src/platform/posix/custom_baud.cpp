// Custom baud rates: termios2 with BOTHER on Linux. On the BSDs and macOS a
// speed_t is the rate itself, so the ordinary calls take any rate.
#include "platform/posix/custom_baud.h"

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#else
#include <termios.h>
#endif

namespace mutual::platform::posix {
namespace {

bool closeTo(unsigned int actual, unsigned int wanted) {
    unsigned int difference = actual > wanted ? actual - wanted : wanted - actual;
    return difference <= wanted / 50;
}

}  // namespace

#if defined(__linux__)

bool setCustomBaudRate(int fd, unsigned int rate) {
    struct termios2 line {};
    if (ioctl(fd, TCGETS2, &line) != 0) return false;
    line.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = rate;
    line.c_ospeed = rate;
    if (ioctl(fd, TCSETS2, &line) != 0) return false;
    // The driver stores the rate it could make.
    struct termios2 now {};
    return ioctl(fd, TCGETS2, &now) == 0 && closeTo(now.c_ospeed, rate) && closeTo(now.c_ispeed, rate);
}

#else

bool setCustomBaudRate(int fd, unsigned int rate) {
#if B9600 == 9600
    termios line{};
    if (tcgetattr(fd, &line) != 0) return false;
    if (cfsetispeed(&line, rate) != 0 || cfsetospeed(&line, rate) != 0) return false;
    if (tcsetattr(fd, TCSANOW, &line) != 0 || tcgetattr(fd, &line) != 0) return false;
    return closeTo(static_cast<unsigned int>(cfgetospeed(&line)), rate);
#else
    (void)fd;
    (void)rate;
    return false;
#endif
}

#endif

}  // namespace mutual::platform::posix
