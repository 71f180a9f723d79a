/*
 * Gives the program its UDP sockets over the POSIX calls: opening and closing, single and batched
 * datagrams, readiness and the texts for failures. A handle is the descriptor's number, so nothing
 * is stored per socket here; notifications live in the window table, which udpNotify files a
 * socket in and udpClose takes it out of before the descriptor is closed. Peer addresses and ports
 * pass through in network byte order, while the ports given to udpOpen and returned by
 * udpLocalPort are in host order. The batch calls use one system call for many datagrams on Linux
 * and loop over the single calls elsewhere.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/descriptors.h"
#include "platform/posix/error_text.h"
#include "platform/posix/window_table.h"
#include "platform/problem_text.h"

namespace mutual::platform {

namespace {

// Asked of a read, Linux answers a cut datagram's whole length; elsewhere
// the flag means something else or nothing, and is not given.
#if defined(__linux__)
constexpr int kWholeLength = MSG_TRUNC;
#else
// Without the flag a read never reports more than the buffer held, so the size of a datagram that
// was too long comes out as 0, meaning unknown.
constexpr int kWholeLength = 0;
#endif

// Nothing to start on POSIX; the count only keeps the calls paired.
std::atomic<int> netUsers{0};

int fdOf(SocketHandle socket) { return static_cast<int>(socket); }

// Only an open datagram socket can be watched, not whatever file now has its number.
bool isDatagramSocket(SocketHandle socket) {
    if (socket == kInvalidSocket || fdOf(socket) < 0) {
        return false;
    }
    // A closed number or one that now belongs to an ordinary file makes getsockopt fail; a stream
    // socket answers, but with another type.
    int type = 0;
    socklen_t size = sizeof(type);
    return ::getsockopt(fdOf(socket), SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
}

sockaddr_in anyAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

std::string bindProblem(std::uint16_t port, int error) {
    // EACCES is the usual answer for a low port such as 80 without the right to bind it; the
    // system's own text is passed on in every case.
    const BindFailure failure = error == EADDRINUSE ? BindFailure::inUse
                                : error == EACCES   ? BindFailure::needsPrivileges
                                                    : BindFailure::other;
    return bindProblemText(port, failure, posix::errorText(error));
}

}  // namespace

bool netStartup() {
    netUsers.fetch_add(1);
    return true;
}

// Takes one from the count but never below zero, so a cleanup without a startup changes nothing. A
// failed exchange reloads users, and the loop tests the fresh value again.
void netCleanup() {
    int users = netUsers.load();
    while (users > 0 && !netUsers.compare_exchange_weak(users, users - 1)) {
    }
}

// Port is in host order. With 0 the system picks a free one, which udpLocalPort then tells.
SocketHandle udpOpen(std::uint16_t port) {
    // Non-blocking, and never inherited by a child process.
    const int fd = posix::makeSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return kInvalidSocket;
    }
    const sockaddr_in address = anyAddress(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
}

void udpClose(SocketHandle socket) {
    if (socket == kInvalidSocket) {
        return;
    }
    // No notification may name this number once another file can get it.
    posix::unwatchSocket(fdOf(socket));
    ::close(fdOf(socket));
}

// A socket notifies one window at a time: watching it again drops the earlier window first, so if
// the new one cannot be filed, none is notified.
bool udpNotify(SocketHandle socket, HWND window, UINT msg) {
    return isDatagramSocket(socket) && posix::watchSocket(fdOf(socket), window, msg);
}

// Data left unread is announced again anyway.
bool udpRenotify(SocketHandle, HWND, UINT) { return false; }

// Returns the datagram's length, kDatagramTooLong, or -1 when nothing could be read. 0 is a real,
// empty datagram. ip and port are written as they arrived, in network order, ready to be handed to
// udpSend for an answer.
int udpReceive(SocketHandle socket, std::uint8_t* buffer, int capacity, std::uint32_t* ip, std::uint16_t* port,
               int* size) {
    if (buffer == nullptr || capacity <= 0) {
        return -1;
    }
    sockaddr_in sender{};
    iovec part{buffer, static_cast<std::size_t>(capacity)};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof(sender);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    ssize_t received;
    do {
        // MSG_TRUNC: Linux answers the datagram's whole length.
        received = ::recvmsg(fdOf(socket), &header, kWholeLength);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return -1;
    }
    if (ip != nullptr) {
        *ip = sender.sin_addr.s_addr;
    }
    if (port != nullptr) {
        *port = sender.sin_port;
    }
    // A datagram longer than the buffer is gone either way: it is not handed out cut short.
    const bool tooLong = (header.msg_flags & MSG_TRUNC) != 0;
    // With a 512-byte buffer and a 1400-byte datagram, Linux gives received = 1400, so size
    // becomes 1400. Elsewhere received is 512, not above capacity, and size is 0.
    if (size != nullptr) {
        *size = tooLong && received > capacity ? static_cast<int>(received) : 0;
    }
    return tooLong ? kDatagramTooLong : static_cast<int>(received);
}

// ip and port must be in network order already: they are copied into the address unchanged. A
// length of 0 with non-null data sends an empty datagram.
int udpSend(SocketHandle socket, const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port) {
    if (data == nullptr || length < 0) {
        return -1;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = port;
    target.sin_addr.s_addr = ip;
    ssize_t sent;
    do {
        sent = ::sendto(fdOf(socket), data, static_cast<std::size_t>(length), 0,
                        reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int udpWaitReadable(SocketHandle socket, int timeoutMs) {
    if (socket == kInvalidSocket) {
        return -1;
    }
    pollfd watched{fdOf(socket), POLLIN, 0};
    // A negative timeout polls once without waiting, since passing it to poll() would wait without
    // limit.
    const int ready = ::poll(&watched, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (ready < 0) {
        // An interrupted wait looks like one that ran out, so the caller may get 0 before
        // timeoutMs has passed.
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    // Readable data wins over an error reported with it; an error or hang-up alone gives -1.
    return (watched.revents & POLLIN) != 0 ? 1 : -1;
}

std::uint16_t udpLocalPort(SocketHandle socket) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (socket == kInvalidSocket || ::getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Finds the reason by trying the bind again on a fresh socket, so it tells the state of the port
// now: the text is empty if the port has become free since.
std::string udpBindProblem(std::uint16_t port) {
    const int fd = posix::makeSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return "no UDP socket can be made: " + posix::errorText(errno);
    }
    const sockaddr_in address = anyAddress(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return bound ? std::string() : bindProblem(port, error);
}

#if defined(__linux__)

int udpReceiveBatch(SocketHandle socket, ReceivedDatagram* datagrams, int count) {
    constexpr int kMaxBatch = 64;
    if (datagrams == nullptr || count <= 0) {
        return 0;
    }
    // The arrays below are on the stack, hence the limit: a request for 200 reads at most 64, and
    // the caller calls again for the rest.
    count = count < kMaxBatch ? count : kMaxBatch;
    sockaddr_in senders[kMaxBatch];
    iovec parts[kMaxBatch];
    mmsghdr headers[kMaxBatch];
    std::memset(headers, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        parts[i] = {datagrams[i].buffer, static_cast<std::size_t>(datagrams[i].capacity > 0 ? datagrams[i].capacity : 0)};
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    int received;
    do {
        received = ::recvmmsg(fdOf(socket), headers, static_cast<unsigned int>(count), MSG_DONTWAIT | kWholeLength,
                              nullptr);
    } while (received < 0 && errno == EINTR);
    // An empty queue and a failed read both give 0. Entries past the returned count are left
    // untouched.
    if (received <= 0) {
        return 0;
    }
    for (int i = 0; i < received; ++i) {
        ReceivedDatagram& out = datagrams[i];
        out.ip = senders[i].sin_addr.s_addr;
        out.port = senders[i].sin_port;
        // A datagram longer than the buffer is gone either way: it is not handed out cut short.
        const bool tooLong = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        out.length = tooLong ? kDatagramTooLong : static_cast<int>(headers[i].msg_len);
        out.size = tooLong && static_cast<int>(headers[i].msg_len) > out.capacity ? static_cast<int>(headers[i].msg_len)
                                                                                   : 0;
    }
    return received;
}

int udpSendBatch(SocketHandle socket, OutgoingDatagram* datagrams, int count) {
    constexpr int kMaxBatch = 64;
    int sent = 0;
    // Goes in pieces that fit the stack arrays: 150 datagrams make pieces of 64, 64 and 22.
    for (int first = 0; first < count; first += kMaxBatch) {
        const int size = count - first < kMaxBatch ? count - first : kMaxBatch;
        sockaddr_in targets[kMaxBatch];
        iovec parts[kMaxBatch];
        mmsghdr headers[kMaxBatch];
        std::memset(headers, 0, sizeof(mmsghdr) * static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            OutgoingDatagram& datagram = datagrams[first + i];
            // Counts as failed until sendmmsg reports it as sent.
            datagram.result = -1;
            targets[i] = sockaddr_in{};
            targets[i].sin_family = AF_INET;
            targets[i].sin_port = datagram.port;
            targets[i].sin_addr.s_addr = datagram.ip;
            // iovec has no const form; sending only reads the bytes.
            parts[i] = {const_cast<std::uint8_t*>(datagram.data),
                        static_cast<std::size_t>(datagram.data != nullptr && datagram.length > 0 ? datagram.length : 0)};
            headers[i].msg_hdr.msg_name = &targets[i];
            headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        for (int next = 0; next < size;) {
            if (datagrams[first + next].data == nullptr || datagrams[first + next].length < 0) {
                ++next;  // nothing to send: stays -1
                continue;
            }
            // sendmmsg stops at the first datagram it cannot send and reports an error only when
            // that is the first of the call. Of five with the third refused, the first call
            // returns 2, the second fails and marks the third, and the last sends two more: sent
            // is 4.
            const int done = ::sendmmsg(fdOf(socket), headers + next, static_cast<unsigned int>(size - next), 0);
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done <= 0) {
                datagrams[first + next].error = done < 0 ? errno : 0;
                ++next;  // this one failed; the later ones still go
                continue;
            }
            for (int i = next; i < next + done; ++i) {
                datagrams[first + i].result = static_cast<int>(headers[i].msg_len);
            }
            sent += done;
            next += done;
        }
    }
    return sent;
}

#else

int udpReceiveBatch(SocketHandle socket, ReceivedDatagram* datagrams, int count) {
    int received = 0;
    while (received < count) {
        ReceivedDatagram& out = datagrams[received];
        const int length = udpReceive(socket, out.buffer, out.capacity, &out.ip, &out.port, &out.size);
        // Only -1 ends the batch. One that was too long has been taken off the queue, so it fills
        // its entry and the reading goes on.
        if (length == -1) {
            break;
        }
        out.length = length;
        ++received;
    }
    return received;
}

int udpSendBatch(SocketHandle socket, OutgoingDatagram* datagrams, int count) {
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        OutgoingDatagram& datagram = datagrams[i];
        datagram.result = udpSend(socket, datagram.data, datagram.length, datagram.ip, datagram.port);
        datagram.error = datagram.result < 0 ? errno : 0;
        // A result of 0 is an empty datagram that was sent, and counts.
        sent += datagram.result >= 0 ? 1 : 0;
    }
    return sent;
}

#endif

std::uint32_t localIPv4() {
    char name[128] = {};
    // The last byte stays zero, so the name is terminated even if it was cut.
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &results) != 0 || results == nullptr) {
        return 0;
    }
    std::uint32_t address = 0;
    // Only the first address found for the host's name is used, in network order; 0 means none was
    // found.
    if (results->ai_family == AF_INET && results->ai_addr != nullptr) {
        address = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr.s_addr;
    }
    ::freeaddrinfo(results);
    return address;
}

// errno belongs to the calling thread and later calls may change it, so it must be read right
// after the failure, on the same thread.
int udpLastError() { return errno; }

std::string udpErrorText(int error) { return posix::errorText(error); }

// Without this option the system refuses to send to a broadcast address.
bool udpAllowBroadcast(SocketHandle socket, bool allow) {
    const int value = allow ? 1 : 0;
    return ::setsockopt(fdOf(socket), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

}  // namespace mutual::platform
