/*
 * Times a request and its acknowledgement over loopback UDP while each side splits socket and
 * application between threads. The calling thread plays the host application: it sends the request
 * itself, or with Four signals an eventfd so that the host socket thread sends it. The device
 * socket thread puts the arrival in deliveries for its application and sends the acknowledgement,
 * which the host socket thread turns into an entry in answers, where the caller waits. One request
 * is under way at a time, and waits of at most 20 ms let the socket threads see stopping.
 */
#include "harness/handed_over_ping_pong.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "harness/kiv_app.h"
#include "harness/mailbox.h"
#include "harness/measure.h"

namespace bench {
namespace {

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int boundLoopbackSocket(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then tells which port it took.
    sockaddr_in address = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    timeval limit{0, 20'000};  // so the blocking reader sees the stop
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

}  // namespace

double handedOverPingPong(int requestSize, int ackSize, double seconds, HandOvers handOvers) {
    const bool sendsOnCaller = handOvers != HandOvers::Four;
    std::uint16_t hostPort = 0;
    std::uint16_t devicePort = 0;
    const int hostSock = boundLoopbackSocket(&hostPort);
    const int deviceSock = boundLoopbackSocket(&devicePort);
    const int requestsWaiting = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int postsWaiting = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // never signalled: what else a poll waits for
    const sockaddr_in toDevice = loopbackAddress(devicePort);
    std::atomic<bool> stopping{false};
    Mailbox answers;     // host socket thread -> host application
    Mailbox deliveries;  // device socket thread -> device application

    std::thread hostSocketThread([&] {
        std::uint8_t frame[256];
        buildKivFrame(frame, requestSize, 0x07);
        std::uint8_t reply[2048];
        // With ThreeWaitingInPoll the caller sends, so requestsWaiting stays silent, yet the
        // thread still pays for polling two descriptors.
        pollfd fds[2] = {{requestsWaiting, POLLIN, 0}, {hostSock, POLLIN, 0}};
        // Three waits right in recv, without a poll. This loop ends only on stopping, so the poll
        // loop below is then skipped; for the other kinds this one never runs.
        while (handOvers == HandOvers::Three && !stopping.load(std::memory_order_relaxed)) {
            if (::recv(hostSock, reply, sizeof reply, 0) > 0) answers.put();
        }
        while (!stopping.load(std::memory_order_relaxed)) {
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                // An eventfd read returns the sum of the writes since the last read and resets it,
                // so two signals of 1 give a count of 2 and two sends.
                if (::read(requestsWaiting, &count, sizeof count) == sizeof count) {
                    for (std::uint64_t i = 0; i < count; ++i) {
                        ::sendto(hostSock, frame, static_cast<std::size_t>(requestSize), 0,
                                 reinterpret_cast<const sockaddr*>(&toDevice), sizeof toDevice);
                    }
                }
            }
            if (fds[1].revents != 0 && ::recv(hostSock, reply, sizeof reply, MSG_DONTWAIT) > 0) answers.put();
        }
    });
    std::thread deviceSocketThread([&] {
        std::uint8_t buffer[2048];
        std::uint8_t ack[256] = {};
        const bool pollFirst = handOvers == HandOvers::ThreeWaitingInPoll;
        pollfd fds[2] = {{postsWaiting, POLLIN, 0}, {deviceSock, POLLIN, 0}};
        while (!stopping.load(std::memory_order_relaxed)) {
            if (pollFirst && ::poll(fds, 2, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // After a poll has reported the socket, the read must not wait a second time; without
            // a poll the read itself waits, up to the socket's 20 ms limit.
            if (::recvfrom(deviceSock, buffer, sizeof buffer, pollFirst ? MSG_DONTWAIT : 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength) <= 0) {
                continue;
            }
            // Delivered before it is acknowledged, as the library does; the
            // application is woken after.
            deliveries.put(1, false);
            ::sendto(deviceSock, ack, static_cast<std::size_t>(ackSize), 0, reinterpret_cast<sockaddr*>(&from),
                     fromLength);
            deliveries.wake();
        }
    });
    std::thread deviceApplication([&] {
        while (deliveries.take() || !stopping.load(std::memory_order_relaxed)) {
        }
    });

    std::uint8_t request[256];
    buildKivFrame(request, requestSize, 0x07);
    const double rate = ratePerSecond(seconds, [&]() -> std::int64_t {
        if (sendsOnCaller) {
            ::sendto(hostSock, request, static_cast<std::size_t>(requestSize), 0,
                     reinterpret_cast<const sockaddr*>(&toDevice), sizeof toDevice);
            return answers.take() ? 1 : 0;
        }
        const std::uint64_t one = 1;
        if (::write(requestsWaiting, &one, sizeof one) != sizeof one) return 0;
        return answers.take() ? 1 : 0;
    });
    stopping.store(true);
    hostSocketThread.join();
    deviceSocketThread.join();
    // Closed only once the device socket thread has ended, so that no put can follow, and before
    // the join, because the application may still be waiting in take.
    deliveries.close();
    deviceApplication.join();
    ::close(requestsWaiting);
    ::close(postsWaiting);
    ::close(hostSock);
    ::close(deviceSock);
    return rate;
}

}  // namespace bench
