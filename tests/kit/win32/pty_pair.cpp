// kit/pty_pair.h for the Windows test programs under Wine. The pair is made
// by the pty broker (tests/wine/pty_broker.cpp), a Linux program whose port
// MUTUAL_PTY_BROKER names: it links COM<n> of the Wine prefix to the slave
// side, and this end talks to the master side through it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kit/loopback_address.h"
#include "kit/pty_pair.h"

namespace pty {
namespace {

using Clock = std::chrono::steady_clock;

// The connection of one pair, with the master's bytes that came in while the
// test was waiting for an answer.
struct Link {
    SOCKET sock = INVALID_SOCKET;
    // Raw bytes from the socket, kept across calls because one recv may end in the middle of a
    // frame or bring several.
    Bytes unparsed;
    // Payloads of 'D' frames in order of arrival, until take removes them.
    Bytes fromMaster;

    // Waits for the next frame until deadline; false on time-out or failure.
    bool nextFrame(Clock::time_point deadline, char* type, Bytes* payload) {
        for (;;) {
            // A frame is a type byte, a four-byte length with the low byte first, then the
            // payload: 'D' 02 01 00 00 announces 258 bytes and is complete once 263 are buffered.
            // Buffered frames are served before the deadline is looked at.
            if (unparsed.size() >= 5) {
                const std::uint32_t length =
                    unparsed[1] | unparsed[2] << 8 | unparsed[3] << 16 | static_cast<std::uint32_t>(unparsed[4]) << 24;
                if (unparsed.size() >= 5 + static_cast<std::size_t>(length)) {
                    *type = static_cast<char>(unparsed[0]);
                    payload->assign(unparsed.begin() + 5, unparsed.begin() + 5 + length);
                    unparsed.erase(unparsed.begin(), unparsed.begin() + 5 + length);
                    return true;
                }
            }
            // A deadline already past becomes a poll of 0 ms, since a negative time-out would make
            // WSAPoll wait without end.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            WSAPOLLFD readable{sock, POLLRDNORM, 0};
            if (WSAPoll(&readable, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return false;
            char buffer[65536];
            int count = recv(sock, buffer, static_cast<int>(sizeof buffer), 0);
            // Zero means the broker closed the connection, a negative count an error; callers see
            // both as a time-out.
            if (count <= 0) return false;
            unparsed.insert(unparsed.end(), buffer, buffer + count);
        }
    }

    // The answer of type expected; the master's bytes on the way are kept.
    bool answer(char expected, Bytes* payload, int timeoutMs = kWaitMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Frames that are neither expected nor 'D' are dropped. The deadline covers the whole
        // wait, so passing data does not extend it.
        char type = 0;
        while (nextFrame(deadline, &type, payload)) {
            if (type == expected) return true;
            if (type == 'D') fromMaster.insert(fromMaster.end(), payload->begin(), payload->end());
        }
        return false;
    }

    // Takes the master's bytes that arrive until deadline, at most want in all.
    void collect(Clock::time_point deadline, std::size_t want) {
        // The bytes already kept count towards want. Frames are appended whole, so want 1 and a
        // frame of 10 bytes leave 10 here; take does the cutting.
        char type = 0;
        Bytes payload;
        while (fromMaster.size() < want && nextFrame(deadline, &type, &payload)) {
            if (type == 'D') fromMaster.insert(fromMaster.end(), payload.begin(), payload.end());
        }
    }

    // Sends one request in the layout nextFrame parses: length 258 goes out as 02 01 00 00. True
    // says only that the socket took it all; the caller still has to fetch the reply with answer.
    bool ask(char type, const void* data = nullptr, std::uint32_t length = 0) {
        Bytes request{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length),
                      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length >> 16),
                      static_cast<std::uint8_t>(length >> 24)};
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        request.insert(request.end(), bytes, bytes + length);
        std::size_t done = 0;
        while (done < request.size()) {
            // send may accept only part of the request, so the loop goes on from done.
            int sent = send(sock, reinterpret_cast<const char*>(request.data() + done),
                            static_cast<int>(request.size() - done), 0);
            if (sent <= 0) return false;
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Reads a four-byte number, low byte first. A shorter payload gives 0, which callers treat as
    // failure or as nothing.
    static std::uint32_t number(const Bytes& payload) {
        if (payload.size() < 4) return 0;
        return payload[0] | payload[1] << 8 | payload[2] << 16 | static_cast<std::uint32_t>(payload[3]) << 24;
    }

    // Removes up to count bytes from the front and returns fewer, without waiting, when fewer are
    // kept.
    Bytes take(std::size_t count) {
        count = std::min(count, fromMaster.size());
        Bytes taken(fromMaster.begin(), fromMaster.begin() + static_cast<std::ptrdiff_t>(count));
        fromMaster.erase(fromMaster.begin(), fromMaster.begin() + static_cast<std::ptrdiff_t>(count));
        return taken;
    }
};

// Guards the map, not the Link objects in it: linkOf returns a bare pointer that stays valid until
// the pair's destructor erases the entry, so a pair must not be destroyed while another call uses
// it.
std::mutex linksLock;
std::map<const PtyPair*, std::unique_ptr<Link>> links;

Link* linkOf(const PtyPair* pair) {
    std::lock_guard<std::mutex> guard(linksLock);
    auto found = links.find(pair);
    return found == links.end() ? nullptr : found->second.get();
}

SOCKET connectToBroker() {
    const char* port = std::getenv("MUTUAL_PTY_BROKER");
    if (port == nullptr || *port == '\0') return INVALID_SOCKET;
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) return sock;
    const sockaddr_in broker = mutual::test::loopbackAddress(static_cast<std::uint16_t>(std::atoi(port)));
    // Requests are small and each waits for its answer, so they should not be held back to be
    // merged with later data.
    BOOL noDelay = TRUE;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&broker), sizeof broker) != 0) {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

}  // namespace

PtyPair::PtyPair() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    auto link = std::make_unique<Link>();
    link->sock = connectToBroker();
    Bytes opened;
    // The broker speaks first: its 'O' frame carries the COM number, with 0 for no pair. On
    // failure nothing is registered, so linkOf finds no link and the reads come back empty and the
    // writes false.
    if (link->sock == INVALID_SOCKET || !link->answer('O', &opened) || Link::number(opened) == 0) return;
    com = static_cast<unsigned char>(Link::number(opened));
    path = "\\\\.\\COM" + std::to_string(com);  // the library's default name for the number
    // Used here only as a flag for an open master side; the socket itself is closed through the
    // Link.
    master = static_cast<int>(link->sock);
    std::lock_guard<std::mutex> guard(linksLock);
    links[this] = std::move(link);
}

PtyPair::~PtyPair() {
    std::unique_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(linksLock);
        auto found = links.find(this);
        if (found != links.end()) {
            // Ownership moves out under the lock, and the socket is closed after the lock is
            // released.
            link = std::move(found->second);
            links.erase(found);
        }
    }
    if (link && link->sock != INVALID_SOCKET) closesocket(link->sock);
    WSACleanup();
}

bool PtyPair::write(const Bytes& bytes, int timeoutMs) { return write(bytes.data(), bytes.size(), timeoutMs); }

bool PtyPair::write(const std::uint8_t* data, std::size_t length, int timeoutMs, End end) {
    Link* link = linkOf(this);
    // Only the master end can be reached through the broker, so writing at the slave end fails.
    if (link == nullptr || master < 0 || end != End::master) return false;
    if (length == 0) return true;
    Bytes written;
    if (!link->ask('D', data, static_cast<std::uint32_t>(length))) return false;
    // The 'W' answer carries the number of bytes written, and a partial write counts as failure.
    // Master bytes that arrive before it are kept for the next read.
    return link->answer('W', &written, timeoutMs) && Link::number(written) == length;
}

std::size_t PtyPair::readSome(std::uint8_t* buffer, std::size_t capacity, int timeoutMs, End end) {
    Link* link = linkOf(this);
    if (link == nullptr || end != End::master) return 0;
    // One byte is enough to end the wait, and bytes already kept end it at once. With capacity 4
    // and 10 bytes kept, 4 are returned and 6 stay for the next call.
    link->collect(Clock::now() + std::chrono::milliseconds(timeoutMs), 1);
    Bytes bytes = link->take(capacity);
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
}

bool PtyPair::readExactly(std::uint8_t* buffer, std::size_t length, int timeoutMs) {
    Bytes bytes = readExactly(length, timeoutMs);
    // On a short read buffer is untouched, but the bytes that did arrive have been taken from the
    // link.
    if (bytes.size() != length) return false;
    std::memcpy(buffer, bytes.data(), length);
    return true;
}

Bytes PtyPair::readExactly(std::size_t length, int timeoutMs) {
    Link* link = linkOf(this);
    if (link == nullptr) return Bytes();
    // On time-out the result is shorter than length, holding what came so far.
    link->collect(Clock::now() + std::chrono::milliseconds(timeoutMs), length);
    return link->take(length);
}

Bytes PtyPair::readUntilQuiet(int quietMs) {
    Link* link = linkOf(this);
    if (link == nullptr) return Bytes();
    Bytes bytes;
    do {
        // Emptying the kept bytes first makes the next collect wait for new ones. Every arrival
        // restarts the quiet period, so the loop ends only after quietMs without data or when the
        // connection fails.
        Bytes more = link->take(link->fromMaster.size());
        bytes.insert(bytes.end(), more.begin(), more.end());
        link->collect(Clock::now() + std::chrono::milliseconds(quietMs), 1);
    } while (!link->fromMaster.empty());
    return bytes;
}

std::size_t PtyPair::slaveQueued() const {
    Link* link = linkOf(this);
    Bytes count;
    // A failed exchange also gives 0, the same as an empty queue.
    if (link == nullptr || !link->ask('Q') || !link->answer('Q', &count)) return 0;
    return Link::number(count);
}

termios PtyPair::lineSettings() const {
    termios line{};
    Link* link = linkOf(this);
    Bytes settings;
    // The payload is copied as a raw termios, so its size must match exactly; otherwise the result
    // stays all zero.
    if (link != nullptr && link->ask('L') && link->answer('L', &settings) && settings.size() == sizeof line) {
        std::memcpy(&line, settings.data(), sizeof line);
    }
    return line;
}

bool PtyPair::setLineSettings(const termios& settings) {
    Link* link = linkOf(this);
    Bytes done;
    // The struct travels as raw bytes, and only an answer of 1 counts as success.
    return link != nullptr && link->ask('S', &settings, sizeof settings) && link->answer('S', &done) &&
           Link::number(done) == 1;
}

unsigned int PtyPair::baudRate() const {
    Link* link = linkOf(this);
    Bytes rate;
    if (link == nullptr || !link->ask('B') || !link->answer('B', &rate)) return 0;
    return Link::number(rate);
}

std::size_t PtyPair::fillLine() {
    Link* link = linkOf(this);
    Bytes filled;
    if (link == nullptr || !link->ask('F') || !link->answer('F', &filled)) return 0;
    return Link::number(filled);
}

void PtyPair::closeMaster() {
    Link* link = linkOf(this);
    Bytes none;
    // Waiting for the answer means the broker has replied before this returns. The connection
    // stays open, so bytes kept on the way can still be read; a second call sends nothing.
    if (link != nullptr && master >= 0 && link->ask('C')) link->answer('C', &none);
    master = -1;
}

void PtyPair::removeDevice() {
    Link* link = linkOf(this);
    Bytes none;
    // Asked even after closeMaster, as it does not depend on master; later writes fail.
    if (link != nullptr && link->ask('R')) link->answer('R', &none);
    master = -1;
}

}  // namespace pty
