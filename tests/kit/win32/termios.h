// The Linux line settings of the pseudo-terminal behind a COM port, as the
// pty broker reports them to a Windows test program under Wine: the layout
// and the flag values of Linux's struct termios, so that a test reads what
// Wine made of the library's SetCommState on the real tty.
#pragma once

typedef unsigned int tcflag_t;
typedef unsigned char cc_t;
typedef unsigned int speed_t;

#define NCCS 32

struct termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(termios) == 60, "the layout of Linux's struct termios");

// c_iflag
#define IGNBRK 0000001
#define BRKINT 0000002
#define PARMRK 0000010
#define INPCK 0000020
#define ISTRIP 0000040
#define INLCR 0000100
#define IGNCR 0000200
#define ICRNL 0000400
#define IXON 0002000
#define IXANY 0004000
#define IXOFF 0010000
// c_oflag
#define OPOST 0000001
#define ONLCR 0000004
// c_cflag
#define CBAUD 0010017
#define CBAUDEX 0010000
#define CSIZE 0000060
#define CS5 0000000
#define CS6 0000020
#define CS7 0000040
#define CS8 0000060
#define CSTOPB 0000100
#define CREAD 0000200
#define PARENB 0000400
#define PARODD 0001000
#define CLOCAL 0004000
#define CRTSCTS 020000000000
// c_lflag
#define ISIG 0000001
#define ICANON 0000002
#define ECHO 0000010
#define ECHONL 0000100
#define IEXTEN 0100000
// c_cc
#define VINTR 0
#define VEOF 4
#define VTIME 5
#define VMIN 6
// speeds
#define B1200 0000011
#define B2400 0000013
#define B4800 0000014
#define B9600 0000015
#define B19200 0000016
#define B38400 0000017
#define B57600 0010001
#define B115200 0010002

inline speed_t cfgetospeed(const termios* line) { return line->c_cflag & CBAUD; }
inline speed_t cfgetispeed(const termios* line) { return line->c_cflag & CBAUD; }
