// IPv4 datagram sockets.
#pragma once

#include <cstdint>
#include <string>

#include "mutual/win_types.h"

namespace mutual::platform {

using SocketHandle = unsigned int;
constexpr SocketHandle kInvalidSocket = 0xFFFFFFFFu;

// Process-wide start-up and clean-up of the socket service, counted: every
// netStartup is matched by one netCleanup. Empty where none is needed.
bool netStartup();
void netCleanup();

// A non-blocking datagram socket bound to port (host byte order) on all local
// addresses, never inherited by a child process; kInvalidSocket on failure,
// with nothing left open.
SocketHandle udpOpen(std::uint16_t port);
void udpClose(SocketHandle socket);

// Asks for message msg, wParam the socket, lParam FD_READ (error code in the
// high word), to be posted to window whenever data waits; one notification at
// a time, the next only after the last one was handled. False on failure.
bool udpNotify(SocketHandle socket, HWND window, UINT msg);

// Announces data that waits once more, for a notification that was lost (a
// full queue refused Winsock's post, and Winsock posts the next one only after
// a read). Where notifications are never lost it does nothing. False when
// nothing was asked for.
bool udpRenotify(SocketHandle socket, HWND window, UINT msg);

// What udpReceive answers for a datagram longer than its buffer.
constexpr int kDatagramTooLong = -2;

// Reads one datagram into buffer. Answers its length, -1 when nothing waits
// or on error, or kDatagramTooLong when the datagram was longer than
// capacity: it is dropped, and buffer holds its first capacity bytes. ip and
// port of the sender in network byte order. size, if given, receives the
// datagram's whole length where the system tells it (Linux), else 0.
int udpReceive(SocketHandle socket, std::uint8_t* buffer, int capacity, std::uint32_t* ip, std::uint16_t* port,
               int* size = nullptr);

// Sends one datagram to ip:port (network byte order); answers bytes sent or -1.
int udpSend(SocketHandle socket, const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port);

// Waits up to timeoutMs (0: not at all) until a datagram waits on socket.
// Answers 1 when one does, 0 after the time-out (or an interrupted wait),
// -1 when the socket failed or is not open.
int udpWaitReadable(SocketHandle socket, int timeoutMs);

// The port (host byte order) that socket is bound to; 0 when it cannot be told.
std::uint16_t udpLocalPort(SocketHandle socket);

// Why a datagram socket cannot be bound to port (host byte order) on all
// local addresses now, in words for a user: "port 5000 is already in use",
// "port 80 needs privileges", "no UDP socket can be made: ..."; empty when
// it can. It tries: a socket is made, bound and closed again.
std::string udpBindProblem(std::uint16_t port);

// One datagram of a batch read: the caller names the buffer, the read fills
// in the rest.
struct ReceivedDatagram {
    std::uint8_t* buffer = nullptr;
    int capacity = 0;
    int length = 0;         // bytes, or kDatagramTooLong (dropped, buffer holds its start)
    int size = 0;           // for kDatagramTooLong: the whole length where the system tells it, else 0
    std::uint32_t ip = 0;   // the sender, network byte order
    std::uint16_t port = 0;
};

// Reads up to count datagrams that wait, in arrival order, without waiting
// for more: answers how many were read, 0 when none waits or on error. One
// system call where the platform has one for it (Linux: recvmmsg); on
// Windows one datagram (each read makes Winsock post one more notification);
// elsewhere read after read until none waits.
int udpReceiveBatch(SocketHandle socket, ReceivedDatagram* datagrams, int count);

// One datagram of a batch send; result is filled in: bytes sent, or -1.
struct OutgoingDatagram {
    const std::uint8_t* data = nullptr;
    int length = 0;
    std::uint32_t ip = 0;  // network byte order
    std::uint16_t port = 0;
    int result = -1;
    int error = 0;  // the system's error code (as udpLastError) when result is -1
};

// Sends the datagrams in order, each as udpSend would, in as few system calls
// as the platform allows (Linux: sendmmsg); a datagram that fails does not
// keep the later ones from going. Answers how many were sent.
int udpSendBatch(SocketHandle socket, OutgoingDatagram* datagrams, int count);

// The batch calls of a platform without batch system calls: one
// udpReceive or udpSend after another, with the same results.
int receiveOneByOne(SocketHandle socket, ReceivedDatagram* datagrams, int count);
int sendOneByOne(SocketHandle socket, OutgoingDatagram* datagrams, int count);

// The host's first IPv4 address in network byte order, 0 on failure.
std::uint32_t localIPv4();

// The system's error code of the last socket call that failed on this
// thread (errno; WSAGetLastError on Windows): read it right after the call.
int udpLastError();
// The system's words for such a code: "Permission denied".
std::string udpErrorText(int error);
// Lets socket send to broadcast addresses (SO_BROADCAST), or no longer.
// False when the socket refused.
bool udpAllowBroadcast(SocketHandle socket, bool allow);

}  // namespace mutual::platform
