// Baud rates outside the system's table of speeds. Kept apart from the files
// that include <termios.h>: Linux's termios2 comes from <asm/termbits.h>,
// which defines the same names again.
#pragma once

namespace mutual::platform::posix {

// Sets both speeds of the tty fd to rate, other settings kept. True only if
// the line reads back within 2 % of rate (a UART's divisor cannot hit every
// rate). False where the system sets no custom rates.
bool setCustomBaudRate(int fd, unsigned int rate);

}  // namespace mutual::platform::posix
