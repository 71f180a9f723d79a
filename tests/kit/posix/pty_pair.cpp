/*
 * Builds a raw-mode pseudo-terminal, registers its slave path under a COM number and moves bytes
 * across it within time limits. The constructor sets master last, after the other steps have
 * worked; the slave descriptor and the number become members as soon as they are obtained, so the
 * destructor also undoes a half-finished construction. Both descriptors are non-blocking: the
 * transfer methods wait in poll and accept partial reads and writes. The table of used numbers is
 * shared by all pairs of the process and guarded by a mutex.
 */
#include "kit/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "line_speed.h"
#include "mutual/message_window.h"

namespace pty {
namespace {

// COM numbers handed out to live pairs of this process.
constexpr unsigned int kFirstCom = 100;
// The highest value an unsigned char holds, so the cast in takeCom loses nothing.
constexpr unsigned int kLastCom = 255;
std::mutex comLock;
std::set<unsigned int> comsInUse;

// Claims the lowest free number: with 100 and 101 in use it gives 102. When all 156 are taken it
// answers 0, which the constructor treats as failure.
unsigned char takeCom() {
    std::lock_guard<std::mutex> guard(comLock);
    for (unsigned int com = kFirstCom; com <= kLastCom; ++com) {
        if (comsInUse.insert(com).second) return static_cast<unsigned char>(com);
    }
    return 0;
}

void returnCom(unsigned int com) {
    std::lock_guard<std::mutex> guard(comLock);
    comsInUse.erase(com);
}

// Clamped at 0 because poll takes a negative timeout as wait without end; a deadline already past
// becomes a single look without blocking.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::chrono::steady_clock::time_point deadlineIn(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Waits for events on fd; false on time-out or error.
bool waitReady(int fd, short events, int timeoutMs) {
    pollfd watched{fd, events, 0};
    int ready;
    do {
        ready = poll(&watched, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // poll also reports POLLHUP and POLLERR unasked, so a hang-up with nothing to read counts as
    // not ready.
    return ready > 0 && (watched.revents & events) != 0;
}

}  // namespace

PtyPair::PtyPair() {
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    char name[128];
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        return;
    }
    // Holding the slave open keeps the master from seeing a hang-up whenever the library closes
    // its own descriptor.
    slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios line{};
    if (slaveHold < 0 || tcgetattr(slaveHold, &line) != 0) {
        ::close(fd);
        return;
    }
    // Without raw mode the terminal layer would echo input, gather it into lines and translate
    // control characters, so binary data would not arrive unchanged.
    cfmakeraw(&line);
    tcsetattr(slaveHold, TCSANOW, &line);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    com = takeCom();
    if (com == 0 || !mutual::setSerialDevicePath(com, name)) {
        ::close(fd);
        return;
    }
    master = fd;
    path = name;
}

PtyPair::~PtyPair() {
    if (com != 0) {
        // The mapping goes before the number is returned: in the other order a new pair could take
        // the number and then lose its own mapping here.
        mutual::setSerialDevicePath(com, nullptr);
        returnCom(com);
    }
    closeMaster();
    if (slaveHold >= 0) ::close(slaveHold);
}

bool PtyPair::write(const Bytes& bytes, int timeoutMs) { return write(bytes.data(), bytes.size(), timeoutMs); }

bool PtyPair::write(const std::uint8_t* data, std::size_t length, int timeoutMs, End end) {
    const int fd = end == End::master ? master : slaveHold;
    auto deadline = deadlineIn(timeoutMs);
    std::size_t done = 0;
    // Tries to write first and polls only when nothing was taken. One deadline covers the whole
    // loop, so partial writes do not extend the time allowed.
    while (done < length) {
        ssize_t count = ::write(fd, data + done, length - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (!waitReady(fd, POLLOUT, msLeft(deadline))) {
            return false;
        }
    }
    return true;
}

std::size_t PtyPair::readSome(std::uint8_t* buffer, std::size_t capacity, int timeoutMs, End end) {
    const int fd = end == End::master ? master : slaveHold;
    if (!waitReady(fd, POLLIN, timeoutMs)) return 0;
    ssize_t count;
    do {
        count = ::read(fd, buffer, capacity);
    } while (count < 0 && errno == EINTR);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool PtyPair::readExactly(std::uint8_t* buffer, std::size_t length, int timeoutMs) {
    auto deadline = deadlineIn(timeoutMs);
    std::size_t done = 0;
    while (done < length) {
        if (!waitReady(master, POLLIN, msLeft(deadline))) return false;
        ssize_t count = ::read(master, buffer + done, length - done);
        if (count > 0) {
            // A partial read moves the start forward; on failure the bytes read so far stay in the
            // buffer, but their count is not reported.
            done += static_cast<std::size_t>(count);
        } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

Bytes PtyPair::readExactly(std::size_t length, int timeoutMs) {
    Bytes bytes;
    auto deadline = deadlineIn(timeoutMs);
    std::uint8_t buffer[4096];
    while (bytes.size() < length && waitReady(master, POLLIN, msLeft(deadline))) {
        // Never asks for more than is missing, so later bytes stay in the line: for 10000 bytes
        // the limits are 4096, 4096 and 1808 if each read is full.
        std::size_t want = std::min(sizeof buffer, length - bytes.size());
        ssize_t count = ::read(master, buffer, want);
        if (count > 0) bytes.insert(bytes.end(), buffer, buffer + count);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    return bytes;
}

Bytes PtyPair::readUntilQuiet(int quietMs) {
    Bytes bytes;
    std::uint8_t buffer[4096];
    // The wait starts afresh after each read, so there is no overall limit: a sender that pauses
    // for less than quietMs keeps the loop going.
    while (waitReady(master, POLLIN, quietMs)) {
        ssize_t count = ::read(master, buffer, sizeof buffer);
        if (count > 0) bytes.insert(bytes.end(), buffer, buffer + count);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    return bytes;
}

std::size_t PtyPair::slaveQueued() const {
    int count = 0;
    if (ioctl(slaveHold, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

termios PtyPair::lineSettings() const {
    termios line{};
    tcgetattr(slaveHold, &line);
    return line;
}

bool PtyPair::setLineSettings(const termios& settings) { return tcsetattr(slaveHold, TCSANOW, &settings) == 0; }

unsigned int PtyPair::baudRate() const { return ttyBaudRate(slaveHold); }

std::size_t PtyPair::fillLine() {
    // The kernel moves bytes on toward the master in its own time: the line
    // is full once it has taken nothing for a while.
    constexpr int kSettleMs = 100;
    const std::uint8_t block[4096] = {};
    std::size_t filled = 0;
    // The inner loop writes until the non-blocking slave refuses; the outer one starts it again if
    // room appears within 100 ms.
    do {
        ssize_t count;
        while ((count = ::write(slaveHold, block, sizeof block)) > 0) filled += static_cast<std::size_t>(count);
    } while (waitReady(slaveHold, POLLOUT, kSettleMs));
    tcflow(slaveHold, TCOOFF);
    return filled;
}

void PtyPair::closeMaster() {
    // The -1 makes ok() false and turns a second call, such as the destructor's after
    // removeDevice, into a no-op.
    if (master >= 0) ::close(master);
    master = -1;
}

void PtyPair::removeDevice() { closeMaster(); }

}  // namespace pty
