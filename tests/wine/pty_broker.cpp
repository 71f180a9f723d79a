// Pseudo-terminal pairs for the Windows test programs that run under Wine. A
// Windows program cannot make a pty, so this small Linux program makes them:
// each TCP connection from 127.0.0.1 gets a pair of its own, whose slave side
// the Wine prefix names COM<n> (a dosdevices link), and the connection
// carries the master side and a few questions about the line.
//
// Frames both ways: one type byte, a 32-bit little-endian length, the payload.
//   broker -> test  'O' [u32 COM number, 0 on failure]  once, at connection
//                   'D' bytes that reached the master
//   test -> broker  'D' bytes  -> 'W' [u32 bytes written to the master]
//                   'Q'        -> 'Q' [u32 bytes queued at the slave side]
//                   'L'        -> 'L' [struct termios of the slave side]
//                   'S' [struct termios] -> 'S' [u32 1 or 0]
//                   'B'        -> 'B' [u32 baud rate of the line, custom rates included]
//                   'F'        -> 'F' [u32 bytes]: the master is no longer read, the
//                                 line toward it is filled from the slave side, and
//                                 the slave's output is stopped (TCOOFF)
//                   'C'        -> 'C' (the master is closed: a hang-up)
//                   'R'        -> 'R' (the device is removed, as an unplugged
//                                 adapter: the master is closed and the COM
//                                 number's link taken out of the prefix)
//
// Usage: pty_broker DOSDEVICES-FOLDER PORT-FILE. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/posix/line_speed.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kFirstCom = 101;  // 200 and up stay free: tests use them as unmapped numbers
constexpr unsigned kLastCom = 199;

std::string dosdevices;
std::set<unsigned> comsInUse;

std::string linkPath(unsigned com) { return dosdevices + "/com" + std::to_string(com); }

Bytes frame(char type, const void* payload, std::uint32_t length) {
    Bytes out(5 + static_cast<std::size_t>(length));
    out[0] = static_cast<std::uint8_t>(type);
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    if (length > 0) std::memcpy(out.data() + 5, payload, length);
    return out;
}

Bytes numberFrame(char type, std::uint32_t value) {
    std::uint8_t le[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return frame(type, le, 4);
}

bool sendAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

struct Pair {
    int client = -1;
    int master = -1;
    int slaveHold = -1;  // keeps the line alive while nobody else has it open
    unsigned com = 0;
    Bytes request;   // bytes of the client not yet parsed
    Bytes toMaster;  // bytes of the current 'D' not yet written
    std::uint32_t writing = 0;
    bool held = false;  // the master is not read: a far end that never reads

    ~Pair() {
        if (com != 0) {
            unlink(linkPath(com).c_str());
            comsInUse.erase(com);
        }
        for (int fd : {client, master, slaveHold}) {
            if (fd >= 0) close(fd);
        }
    }

    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        const char* name = ptsname(master);
        if (name == nullptr) return false;
        slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios line{};
        if (slaveHold < 0 || tcgetattr(slaveHold, &line) != 0) return false;
        cfmakeraw(&line);
        tcsetattr(slaveHold, TCSANOW, &line);
        for (unsigned candidate = kFirstCom; candidate <= kLastCom && com == 0; ++candidate) {
            if (comsInUse.count(candidate) != 0) continue;
            unlink(linkPath(candidate).c_str());  // left over by an earlier run
            if (symlink(name, linkPath(candidate).c_str()) == 0) {
                com = candidate;
                comsInUse.insert(candidate);
            }
        }
        return com != 0;
    }

    // Handles every complete request; false when the client must go.
    bool serve() {
        while (request.size() >= 5 && toMaster.empty()) {
            const std::uint32_t length =
                request[1] | request[2] << 8 | request[3] << 16 | static_cast<std::uint32_t>(request[4]) << 24;
            if (request.size() < 5 + static_cast<std::size_t>(length)) return true;
            const char type = static_cast<char>(request[0]);
            Bytes payload(request.begin() + 5, request.begin() + 5 + length);
            request.erase(request.begin(), request.begin() + 5 + length);
            if (!answer(type, payload)) return false;
        }
        return true;
    }

    bool answer(char type, const Bytes& payload) {
        switch (type) {
            case 'D':
                if (master < 0 || payload.empty()) return sendAll(client, numberFrame('W', 0));
                toMaster = payload;
                writing = 0;
                return flushToMaster();
            case 'Q': {
                int queued = 0;
                if (ioctl(slaveHold, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
                return sendAll(client, numberFrame('Q', static_cast<std::uint32_t>(queued)));
            }
            case 'L': {
                termios line{};
                tcgetattr(slaveHold, &line);
                return sendAll(client, frame('L', &line, sizeof line));
            }
            case 'S': {
                termios line{};
                bool ok = payload.size() == sizeof line;
                if (ok) {
                    std::memcpy(&line, payload.data(), sizeof line);
                    ok = tcsetattr(slaveHold, TCSANOW, &line) == 0;
                }
                return sendAll(client, numberFrame('S', ok ? 1 : 0));
            }
            case 'B':
                return sendAll(client, numberFrame('B', pty::ttyBaudRate(slaveHold)));
            case 'F':
                held = true;
                return sendAll(client, numberFrame('F', fill()));
            case 'C':
                if (master >= 0) close(master);
                master = -1;
                return sendAll(client, frame('C', nullptr, 0));
            case 'R':
                if (master >= 0) close(master);
                master = -1;
                unlink(linkPath(com).c_str());  // the number stays taken until the pair goes
                return sendAll(client, frame('R', nullptr, 0));
            default:
                return false;
        }
    }

    // Writes on the slave side until the line toward the held master takes
    // nothing for a while (the kernel moves bytes on in its own time).
    std::uint32_t fill() {
        const std::uint8_t block[4096] = {};
        std::uint32_t filled = 0;
        pollfd room{slaveHold, POLLOUT, 0};
        do {
            ssize_t count;
            while ((count = write(slaveHold, block, sizeof block)) > 0) filled += static_cast<std::uint32_t>(count);
        } while (poll(&room, 1, 100) > 0 && (room.revents & POLLOUT) != 0);
        tcflow(slaveHold, TCOOFF);  // no room that the kernel frees late lets a byte out
        return filled;
    }

    // Writes what the master takes now; answers 'W' once the frame is done.
    bool flushToMaster() {
        while (!toMaster.empty()) {
            ssize_t count = master < 0 ? -1 : write(master, toMaster.data(), toMaster.size());
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;  // wait for POLLOUT
            if (count <= 0) {
                toMaster.clear();
                return sendAll(client, numberFrame('W', writing));
            }
            writing += static_cast<std::uint32_t>(count);
            toMaster.erase(toMaster.begin(), toMaster.begin() + count);
        }
        return sendAll(client, numberFrame('W', writing)) && serve();
    }

    bool readClient() {
        std::uint8_t buffer[65536];
        ssize_t count = recv(client, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) return true;
        if (count <= 0) return false;
        request.insert(request.end(), buffer, buffer + count);
        return serve();
    }

    bool readMaster() {
        std::uint8_t buffer[4096];
        ssize_t count = read(master, buffer, sizeof buffer);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (count <= 0) return true;  // nobody has the slave side open right now
        return sendAll(client, frame('D', buffer, static_cast<std::uint32_t>(count)));
    }
};

int listenOnLoopback(std::uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

void accept(int listener, std::map<int, std::unique_ptr<Pair>>& pairs) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    auto pair = std::make_unique<Pair>();
    pair->client = client;
    bool opened = pair->open();
    if (!sendAll(client, numberFrame('O', opened ? pair->com : 0)) || !opened) return;
    pairs[client] = std::move(pair);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DOSDEVICES-FOLDER PORT-FILE\n", argv[0]);
        return 2;
    }
    dosdevices = argv[1];
    std::signal(SIGPIPE, SIG_IGN);
    std::uint16_t port = 0;
    int listener = listenOnLoopback(&port);
    if (listener < 0) {
        std::perror("pty_broker: listen");
        return 1;
    }
    std::ofstream(argv[2]) << port << "\n";

    std::map<int, std::unique_ptr<Pair>> pairs;
    for (;;) {
        std::vector<pollfd> watched{{listener, POLLIN, 0}};
        for (auto& [client, pair] : pairs) {
            watched.push_back({client, static_cast<short>(pair->toMaster.empty() ? POLLIN : 0), 0});
            if (pair->master >= 0) {
                short events = static_cast<short>((pair->held ? 0 : POLLIN) | (pair->toMaster.empty() ? 0 : POLLOUT));
                watched.push_back({pair->master, events, 0});
            }
        }
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return 1;
        if (watched[0].revents & POLLIN) accept(listener, pairs);
        std::vector<int> gone;
        for (std::size_t i = 1; i < watched.size(); ++i) {
            const pollfd& entry = watched[i];
            if (entry.revents == 0) continue;
            for (auto& [client, pair] : pairs) {
                bool keep = true;
                if (entry.fd == client) {
                    keep = pair->readClient();
                } else if (entry.fd == pair->master) {
                    if (entry.revents & POLLOUT) keep = pair->flushToMaster();
                    if (keep && (entry.revents & POLLIN)) keep = pair->readMaster();
                    // A master whose slave is closed reports POLLHUP without data: wait a little.
                    if (keep && (entry.revents & POLLHUP) && !(entry.revents & POLLIN)) usleep(2000);
                } else {
                    continue;
                }
                if (!keep) gone.push_back(client);
                break;
            }
        }
        for (int client : gone) pairs.erase(client);
    }
}
