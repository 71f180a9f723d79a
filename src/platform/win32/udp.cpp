// IPv4 datagram sockets on Windows Sockets 2.2, with WSAAsyncSelect read
// notifications posted to a window.
#include "platform/udp.h"

#include <cstring>

#include "platform/problem_text.h"
#include "platform/win32/error_text.h"
#include "platform/win32/module.h"

namespace mutual::platform {
namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);

// Winsock counts its own start-ups: each WSAStartup that succeeded needs one
// WSACleanup, and the service stays up while any is outstanding.
class ScopedWinsock {
public:
    ScopedWinsock() {
        WSADATA data;
        started = WSAStartup(kWinsockVersion, &data) == 0;
    }
    ~ScopedWinsock() {
        if (started) WSACleanup();
    }
    ScopedWinsock(const ScopedWinsock&) = delete;
    ScopedWinsock& operator=(const ScopedWinsock&) = delete;

    bool started;
};

// A socket that no child process inherits. Systems older than Windows 7 SP1
// refuse the flag: the handle is then made uninheritable right after.
SOCKET openUninheritedSocket() {
    SOCKET handle =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle != INVALID_SOCKET || WSAGetLastError() != WSAEINVAL) return handle;
    handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    return handle;
}

// Windows reports an ICMP port unreachable, answering an earlier send, as a
// "connection reset" on the socket: a read notification comes, the read then
// fails and the datagram behind it waits. Off, as on every other system.
void ignorePortUnreachable(SOCKET handle) {
#ifndef SIO_UDP_CONNRESET
    constexpr DWORD SIO_UDP_CONNRESET = _WSAIOW(IOC_VENDOR, 12);
#endif
    BOOL report = FALSE;
    DWORD unused = 0;
    (void)WSAIoctl(handle, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
}

sockaddr_in anyAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

std::string bindProblem(std::uint16_t port, int error) {
    const BindFailure failure = error == WSAEADDRINUSE ? BindFailure::inUse
                                : error == WSAEACCES   ? BindFailure::needsPrivileges
                                                       : BindFailure::other;
    return bindProblemText(port, failure, win32::errorText(static_cast<unsigned long>(error)));
}

}  // namespace

bool netStartup() {
    WSADATA data;
    return WSAStartup(kWinsockVersion, &data) == 0;
}

void netCleanup() { WSACleanup(); }

// Every open socket holds a Winsock start-up of its own until it is closed,
// so a socket works whoever else starts or cleans up Winsock.
SocketHandle udpOpen(std::uint16_t port) {
    if (!netStartup()) return kInvalidSocket;
    SOCKET handle = openUninheritedSocket();
    if (handle == INVALID_SOCKET) {
        netCleanup();
        return kInvalidSocket;
    }
    u_long nonBlocking = 1;
    const sockaddr_in local = anyAddress(port);
    if (ioctlsocket(handle, FIONBIO, &nonBlocking) != 0 ||
        bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        closesocket(handle);
        netCleanup();
        return kInvalidSocket;
    }
    ignorePortUnreachable(handle);
    return static_cast<SocketHandle>(handle);
}

void udpClose(SocketHandle socket) {
    if (socket == kInvalidSocket) return;
    closesocket(socket);
    netCleanup();
}

bool udpNotify(SocketHandle socket, HWND window, UINT msg) {
    // Winsock takes any handle; a window that does not exist is refused here.
    return socket != kInvalidSocket && IsWindow(window) && WSAAsyncSelect(socket, window, msg, FD_READ) == 0;
}

bool udpRenotify(SocketHandle socket, HWND window, UINT msg) {
    u_long waiting = 0;
    if (socket == kInvalidSocket || ioctlsocket(socket, FIONREAD, &waiting) != 0 || waiting == 0) return false;
    // A new selection posts FD_READ at once while data waits.
    return WSAAsyncSelect(socket, window, msg, FD_READ) == 0;
}

int udpReceive(SocketHandle socket, std::uint8_t* buffer, int capacity, std::uint32_t* ip, std::uint16_t* port,
               int* size) {
    sockaddr_in from{};
    int fromLength = sizeof from;
    // A datagram longer than the buffer fails with WSAEMSGSIZE and is dropped.
    int received =
        recvfrom(socket, reinterpret_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    const bool tooLong = received == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE;
    if (received == SOCKET_ERROR && !tooLong) return -1;
    if (ip != nullptr) *ip = from.sin_addr.s_addr;
    if (port != nullptr) *port = from.sin_port;
    if (size != nullptr) *size = 0;  // Winsock does not tell a cut datagram's length
    return tooLong ? kDatagramTooLong : received;
}

int udpSend(SocketHandle socket, const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = ip;
    int sent = sendto(socket, reinterpret_cast<const char*>(data), length, 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int udpWaitReadable(SocketHandle socket, int timeoutMs) {
    if (socket == kInvalidSocket) return -1;
    const int waitMs = timeoutMs < 0 ? 0 : timeoutMs;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(socket), &readable);
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

std::uint16_t udpLocalPort(SocketHandle socket) {
    sockaddr_in address{};
    int size = sizeof address;
    if (socket == kInvalidSocket || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

std::string udpBindProblem(std::uint16_t port) {
    ScopedWinsock winsock;
    if (!winsock.started) return "no UDP socket can be made: " + win32::errorText(WSANOTINITIALISED);
    SOCKET handle = openUninheritedSocket();
    if (handle == INVALID_SOCKET) return "no UDP socket can be made: " + win32::errorText(WSAGetLastError());
    const sockaddr_in local = anyAddress(port);
    const bool bound = bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    const int error = bound ? 0 : WSAGetLastError();
    closesocket(handle);
    return bound ? std::string() : bindProblem(port, error);
}

// One datagram a notification, as Winsock has it: each read that leaves
// data behind makes Winsock post another notification, so reading until
// WSAEWOULDBLOCK would queue one notification per datagram read and, under
// a flood, fill the window's queue with them ahead of the timer and the
// handed-over sends.
int udpReceiveBatch(SocketHandle socket, ReceivedDatagram* datagrams, int count) {
    return receiveOneByOne(socket, datagrams, count < 1 ? count : 1);
}

int udpSendBatch(SocketHandle socket, OutgoingDatagram* datagrams, int count) {
    return sendOneByOne(socket, datagrams, count);
}

std::uint32_t localIPv4() {
    // Its own start-up, so the answer does not depend on an endpoint being open.
    ScopedWinsock winsock;
    if (!winsock.started) return 0;
    char name[128] = {};
    if (gethostname(name, sizeof name) != 0) return 0;
    const hostent* host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list == nullptr ||
        host->h_addr_list[0] == nullptr) {
        return 0;
    }
    std::uint32_t address;
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
    return address;
}

int udpLastError() { return WSAGetLastError(); }

std::string udpErrorText(int error) { return win32::errorText(static_cast<unsigned long>(error)); }

bool udpAllowBroadcast(SocketHandle socket, bool allow) {
    const BOOL value = allow ? TRUE : FALSE;
    return setsockopt(socket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

}  // namespace mutual::platform
