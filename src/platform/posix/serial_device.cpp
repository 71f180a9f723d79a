// A serial device on a POSIX tty: raw 8N1, exclusive, non-blocking, with one
// self-pipe that wakes a reader blocked in poll() and another for a writer.
// Every descriptor is close-on-exec.
#include "platform/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/posix/custom_baud.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/error_text.h"
#include "platform/problem_text.h"

namespace mutual::platform {
namespace {

// How this platform ends the words for a rate its line refuses.
constexpr const char* kRateRefused = " baud is not a rate this line takes";

// A hung-up line (the far side of a pty closed, an adapter unplugged) stays
// readable-with-error forever; the reader then sleeps this long per turn
// instead of spinning, still woken at once by cancel().
constexpr int kHangupBackoffMs = 200;

struct BaudRate {
    unsigned int rate;
    speed_t code;
};

constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool speedFor(unsigned int baudRate, speed_t* code) {
    for (const BaudRate& entry : kBaudRates) {
        if (entry.rate == baudRate) {
            *code = entry.code;
            return true;
        }
    }
    return false;
}

// Raw input, 8 data bits, no parity. Stop bits, hardware flow control, the
// control characters and the speed stay as the port had them. Software flow
// control is switched off: with it the line discipline would swallow every
// 0x11 and 0x13 byte of a binary frame.
bool configureLine(int fd) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) return false;
    line.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXON | IXOFF | IXANY);
    line.c_oflag &= ~OPOST;
    line.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~(CSIZE | PARENB | PARODD);
    line.c_cflag |= CS8 | CREAD | CLOCAL;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &line) == 0;
}

// TIOCEXCL keeps other opens out, except privileged ones; the advisory lock
// also turns away a second open by a privileged process that asks for it.
// Answers "" or why the line cannot be claimed. A line that another holds
// keeps its TIOCEXCL: only the holder clears it.
std::string claimExclusive(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? "it is in use" : posix::errorText(errno);
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        return errno == ENOTTY ? "it is not a serial device" : posix::errorText(errno);
    }
    return std::string();
}

void raiseDtr(int fd) {
    int lines = TIOCM_DTR;
    (void)ioctl(fd, TIOCMBIS, &lines);  // a pseudo-terminal has no modem lines
}

void closeIfOpen(std::atomic<int>& fd) {
    int old = fd.exchange(-1);
    if (old >= 0) ::close(old);
}

void wakeUp(const std::atomic<int>& wake) {
    int fd = wake;
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);  // a full pipe is already signalled
    }
}

int msUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The controlling end of a new pseudo-terminal pair, non-blocking and
// close-on-exec, and the path of its other end; -1 (errno set) on failure.
int openPseudoTerminalPair(std::string* otherEnd) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    // ptsname answers a static buffer: one caller at a time.
    static std::mutex nameLock;
    std::lock_guard<std::mutex> guard(nameLock);
    const char* name = grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (name == nullptr || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    *otherEnd = name;
    return fd;
}

}  // namespace

bool setBaudRate(std::intptr_t line, unsigned int baudRate) {
    const int fd = static_cast<int>(line);
    speed_t code;
    if (baudRate == 0 || fd < 0) return false;
    if (!speedFor(baudRate, &code)) return posix::setCustomBaudRate(fd, baudRate);
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return false;
    if (cfsetispeed(&settings, code) != 0 || cfsetospeed(&settings, code) != 0) return false;
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

struct SerialDevice::State {
    std::atomic<int> fd{-1};
    std::atomic<int> readWake[2] = {-1, -1};   // wakes the reader: cancel()
    std::atomic<int> writeWake[2] = {-1, -1};  // wakes the writer: cancelWrites()
    std::atomic<bool> cancelled{false};
    std::atomic<bool> writesCancelled{false};

    // Sleeps on the reader's wake-up pipe alone; -1 once cancelled, else 0.
    int backOff() {
        pollfd wake{readWake[0].load(), POLLIN, 0};
        (void)poll(&wake, 1, kHangupBackoffMs);
        return cancelled ? -1 : 0;
    }

    // Sleeps until the line takes bytes, timeoutMs pass or cancelWrites() is
    // called. False once the line failed or writes were cancelled.
    bool waitForRoom(int timeoutMs) {
        pollfd watched[2] = {{fd, POLLOUT, 0}, {writeWake[0], POLLIN, 0}};
        int ready = poll(watched, 2, timeoutMs);
        if (ready < 0) return errno == EINTR;
        if (writesCancelled || watched[1].revents != 0) return false;
        return ready == 0 || (watched[0].revents & POLLOUT) != 0;
    }

    bool openPipes() {
        int reading[2];
        int writing[2];
        if (!posix::makeWakePipe(reading)) return false;
        if (!posix::makeWakePipe(writing)) {
            ::close(reading[0]);
            ::close(reading[1]);
            return false;
        }
        readWake[0] = reading[0];
        readWake[1] = reading[1];
        writeWake[0] = writing[0];
        writeWake[1] = writing[1];
        return true;
    }

    void closePipes() {
        for (std::atomic<int>* ends : {readWake, writeWake}) {
            closeIfOpen(ends[0]);
            closeIfOpen(ends[1]);
        }
    }
};

SerialDevice::SerialDevice() : state(new State) {}

SerialDevice::~SerialDevice() {
    close();
    delete state;
}

bool SerialDevice::open(unsigned int comNumber, unsigned int baudRate) {
    const std::string path = serialDevicePath(comNumber);
    return !path.empty() && openPath(path, baudRate);
}

bool SerialDevice::openPath(const std::string& path, unsigned int baudRate, std::string* problem) {
    auto fail = [problem](std::string why) { return openFailed(problem, std::move(why)); };
    const std::string refused = openRefusal(isOpen(), baudRate, kRateRefused);
    if (!refused.empty()) return fail(refused);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        const std::string why = serialDeviceProblem(path);
        return fail(why.empty() ? posix::errorText(error) : why);
    }
    std::string why = claimExclusive(fd);
    const bool claimed = why.empty();
    if (claimed && !configureLine(fd)) why = "it is not a serial device";
    if (why.empty() && !setBaudRate(fd, baudRate)) {
        why = rateRefusal(baudRate, kRateRefused);
    }
    if (why.empty() && !state->openPipes()) why = posix::errorText(errno);
    if (!why.empty()) {
        if (claimed) (void)ioctl(fd, TIOCNXCL);
        ::close(fd);
        return fail(why);
    }
    tcflush(fd, TCIOFLUSH);
    raiseDtr(fd);
    state->cancelled = false;
    state->writesCancelled = false;
    state->fd = fd;
    return true;
}

bool SerialDevice::openPseudoTerminal(std::string* devicePath, std::string* problem) {
    auto fail = [problem](std::string why) {
        if (problem != nullptr) *problem = std::move(why);
        return false;
    };
    if (isOpen()) return fail("it is already open");
    std::string otherEnd;
    const int fd = openPseudoTerminalPair(&otherEnd);
    if (fd < 0) return fail("no pseudo-terminal pair can be made: " + posix::errorText(errno));
    // Raw before the other end is opened, so that no byte is ever translated.
    const int other = ::open(otherEnd.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other >= 0) {
        (void)configureLine(other);
        ::close(other);
    }
    if (!state->openPipes()) {
        const int error = errno;
        ::close(fd);
        return fail("no pseudo-terminal pair can be made: " + posix::errorText(error));
    }
    state->cancelled = false;
    state->writesCancelled = false;
    state->fd = fd;
    *devicePath = otherEnd;
    return true;
}

void SerialDevice::close() {
    int fd = state->fd.exchange(-1);
    if (fd >= 0) {
        (void)ioctl(fd, TIOCNXCL);  // a pty slave outlives this fd: let it be opened again
        ::close(fd);
    }
    state->closePipes();
}

bool SerialDevice::isOpen() const { return state->fd >= 0; }

int SerialDevice::waitAndRead(std::uint8_t* buffer, int maxLength) {
    int fd = state->fd;
    if (fd < 0 || state->cancelled) return -1;
    if (maxLength <= 0) return 0;
    pollfd watched[2] = {{fd, POLLIN, 0}, {state->readWake[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) return errno == EINTR ? 0 : -1;
    if (state->cancelled || watched[1].revents != 0) return -1;
    short events = watched[0].revents;
    if (events & POLLIN) {
        ssize_t count = ::read(fd, buffer, static_cast<size_t>(maxLength));
        if (count > 0) return static_cast<int>(count);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        return state->backOff();  // end of file or EIO: the line hung up
    }
    if (events & (POLLHUP | POLLERR | POLLNVAL)) return state->backOff();
    return 0;
}

int SerialDevice::read(std::uint8_t* buffer, int maxLength, int timeoutMs) {
    int fd = state->fd;
    if (fd < 0 || state->cancelled) return -1;
    if (maxLength <= 0) return 0;
    pollfd watched[2] = {{fd, POLLIN, 0}, {state->readWake[0], POLLIN, 0}};
    const int ready = poll(watched, 2, timeoutMs < 0 ? 0 : timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (state->cancelled || watched[1].revents != 0) return -1;
    if (ready == 0) return 0;
    if ((watched[0].revents & POLLIN) == 0) return -1;  // hung up or failed
    ssize_t count = ::read(fd, buffer, static_cast<size_t>(maxLength));
    if (count > 0) return static_cast<int>(count);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;  // end of file or EIO: the line hung up
}

void SerialDevice::cancel() {
    state->cancelled = true;
    wakeUp(state->readWake[1]);
}

bool SerialDevice::write(const std::uint8_t* data, int length, int timeoutMs) {
    int fd = state->fd;
    if (fd < 0 || length < 0 || (length > 0 && data == nullptr)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int done = 0;
    while (done < length) {
        if (state->writesCancelled) return false;
        ssize_t count = ::write(fd, data + done, static_cast<size_t>(length - done));
        if (count > 0) {
            done += static_cast<int>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        int left = msUntil(deadline);
        if (left <= 0 || !state->waitForRoom(left)) return false;
    }
    return true;
}

int SerialDevice::writeNow(const std::uint8_t* data, int length) {
    const int fd = state->fd;
    if (fd < 0 || length <= 0 || data == nullptr || state->writesCancelled) return 0;
    ssize_t count = -1;
    do {
        count = ::write(fd, data, static_cast<size_t>(length));
    } while (count < 0 && errno == EINTR);
    return count > 0 ? static_cast<int>(count) : 0;
}

bool SerialDevice::waitUntilSent(int timeoutMs) {
    constexpr int kLookEveryMs = 5;  // no call waits for the driver with a time-out
    int fd = state->fd;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int waiting = 0;
        if (fd < 0 || state->writesCancelled || ioctl(fd, TIOCOUTQ, &waiting) != 0) return false;
        if (waiting <= 0) return true;
        int left = msUntil(deadline);
        if (left <= 0) return false;
        pollfd wake{state->writeWake[0], POLLIN, 0};
        (void)poll(&wake, 1, left < kLookEveryMs ? left : kLookEveryMs);
    }
}

void SerialDevice::cancelWrites() {
    state->writesCancelled = true;
    wakeUp(state->writeWake[1]);
}

// A tty whose output is held (flow control, a far end that does not read)
// would make close wait for it, up to the driver's closing wait.
void SerialDevice::discardOutput() {
    int fd = state->fd;
    if (fd >= 0) tcflush(fd, TCOFLUSH);
}

std::string defaultSerialDevicePath(unsigned int comNumber) { return "/dev/ttyS" + std::to_string(comNumber - 1); }

bool serialDeviceExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string serialDeviceProblem(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? "it does not exist" : posix::errorText(errno);
    if (!S_ISCHR(info.st_mode)) return "it is not a serial device";
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES) return "permission denied";
        return error == EBUSY ? "it is in use" : posix::errorText(error);
    }
    std::string problem;
    if (isatty(fd) == 0) {
        problem = "it is not a serial device";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = "it is in use";  // its holder's lock: this process got past TIOCEXCL by privilege
    }
    ::close(fd);  // also lets go of the lock
    return problem;
}

}  // namespace mutual::platform
