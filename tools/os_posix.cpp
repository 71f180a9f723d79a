#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os.h"
#include "platform/serial_device.h"

namespace cli::os {

namespace {

volatile std::sig_atomic_t interruptSeen = 0;

void onSignal(int) { interruptSeen = 1; }

std::tm localNow(long* milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    *milliseconds = now.tv_nsec / 1000000;
    return local;
}

std::string errnoText(int error) { return std::strerror(error); }

// 1 when fd has input (or hung up), 0 after timeoutMs, -1 on failure.
int waitForInput(int fd, int timeoutMs) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, timeoutMs);
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return ready;
}

// Raw 8N1 with the receiver on and the modem lines ignored; the speed stays.
bool makeRaw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

std::string timeOfDay() {
    long ms = 0;
    const std::tm local = localNow(&ms);
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, ms);
    return text;
}

std::string today() {
    long ms = 0;
    const std::tm local = localNow(&ms);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

void prepareConsole() {}

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return interruptSeen != 0; }

std::string gbkToUtf8(const std::string& gbk) {
    iconv_t converter = iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return gbk;
    }
    std::string out;
    char* in = const_cast<char*>(gbk.data());
    std::size_t inLeft = gbk.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* next = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t result = iconv(converter, &in, &inLeft, &next, &room);
        out.append(buffer, static_cast<std::size_t>(next - buffer));
        if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";  // U+FFFD for the byte that does not convert
            ++in;
            --inLeft;
        }
    }
    iconv_close(converter);
    return out;
}

namespace {

// Every local address, port in host byte order.
sockaddr_in anyAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

}  // namespace

std::string udpBindProblem(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return "no UDP socket can be made: " + errnoText(errno);
    }
    sockaddr_in address = anyAddress(port);
    std::string problem;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EADDRINUSE) {
            problem = "port " + std::to_string(port) + " is already in use";
        } else if (error == EACCES) {
            problem = "port " + std::to_string(port) + " needs privileges";
        } else {
            problem = "port " + std::to_string(port) + ": " + errnoText(error);
        }
    }
    ::close(fd);
    return problem;
}

std::string serialDeviceProblem(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? "it does not exist" : errnoText(errno);
    }
    if (!S_ISCHR(info.st_mode)) {
        return "it is not a serial device";
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES) {
            return "permission denied";
        }
        return error == EBUSY ? "it is in use" : errnoText(error);
    }
    const bool terminal = isatty(fd) != 0;
    ::close(fd);
    return terminal ? "" : "it is not a serial device";
}

bool deviceExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

UdpSocket::~UdpSocket() { close(); }

std::string UdpSocket::open(std::uint16_t port) {
    close();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "no UDP socket can be made: " + errnoText(errno);
    }
    sockaddr_in address = anyAddress(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return udpBindProblem(port);
    }
    handle = fd;
    return "";
}

std::uint16_t UdpSocket::localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (handle < 0 || getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

int UdpSocket::receive(std::uint8_t* buffer, int capacity, int timeoutMs, std::uint32_t* ip, std::uint16_t* port) {
    if (handle < 0) {
        return -1;
    }
    const int fd = static_cast<int>(handle);
    const int ready = waitForInput(fd, timeoutMs);
    if (ready <= 0) {
        return ready;
    }
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t count =
        recvfrom(fd, buffer, static_cast<std::size_t>(capacity), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (count < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }
    *ip = from.sin_addr.s_addr;
    *port = from.sin_port;
    return static_cast<int>(count);
}

bool UdpSocket::send(const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port) {
    if (handle < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = ip;
    return sendto(static_cast<int>(handle), data, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == length;
}

void UdpSocket::close() {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
        handle = -1;
    }
}

SerialLine::~SerialLine() { close(); }

std::string SerialLine::open(const std::string& path, unsigned baudRate) {
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const std::string problem = serialDeviceProblem(path);
        return problem.empty() ? errnoText(errno) : problem;
    }
    if (!makeRaw(fd)) {
        ::close(fd);
        return "it is not a serial device";
    }
    // The library's rule, so that the simulated device takes every rate the
    // host's engine takes.
    if (!mutual::platform::setBaudRate(fd, baudRate)) {
        ::close(fd);
        return std::to_string(baudRate) + " baud is not a rate this line takes";
    }
    handle = fd;
    return "";
}

std::string SerialLine::openPseudoTerminal(std::string* devicePath) {
    close();
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname(fd) == nullptr) {
        const std::string problem = "no pseudo-terminal pair can be made: " + errnoText(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return problem;
    }
    *devicePath = ptsname(fd);
    // Raw before the other end is opened, so that no byte is ever translated.
    const int other = ::open(devicePath->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other >= 0) {
        makeRaw(other);
        ::close(other);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    handle = fd;
    return "";
}

int SerialLine::read(std::uint8_t* buffer, int capacity, int timeoutMs) {
    if (handle < 0) {
        return -1;
    }
    const int fd = static_cast<int>(handle);
    const int ready = waitForInput(fd, timeoutMs);
    if (ready <= 0) {
        return ready;
    }
    const ssize_t count = ::read(fd, buffer, static_cast<std::size_t>(capacity));
    if (count > 0) {
        return static_cast<int>(count);
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
    }
    return -1;  // end of file or EIO: the other end hung up
}

bool SerialLine::write(const std::uint8_t* data, int length) {
    int written = 0;
    int waitedMs = 0;
    while (written < length && handle >= 0) {
        const ssize_t count =
            ::write(static_cast<int>(handle), data + written, static_cast<std::size_t>(length - written));
        if (count > 0) {
            written += static_cast<int>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (waitedMs >= 5000) {
            return false;
        }
        pollfd wait{static_cast<int>(handle), POLLOUT, 0};
        poll(&wait, 1, 100);
        waitedMs += 100;
    }
    return written == length;
}

void SerialLine::close() {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
        handle = -1;
    }
}

}  // namespace cli::os
