/*
 * Runs one side of a UDP request and acknowledgement exchange, with all socket work after start-up
 * on a single io thread. roundTrip posts a request to that thread, which sends it and keeps it
 * pending until handle sees its answer or the resend pass drops it. Accepted frames go through
 * handOver into one vector under handOffLock, and takeHandedOver swaps that vector out for
 * runApplication or roundTrip. The pending list has no lock because only handlers run by the
 * io_context touch it.
 */
#include "competitors/asio_exchange.h"

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstring>

#include "harness/copied_log.h"
#include "kit/wait.h"

namespace bench {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto kResendPass = std::chrono::milliseconds(100);
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr int kTries = 3;

struct Pending {
    std::array<std::uint8_t, 64> frame;
    int length;
    udp::endpoint to;
    Clock::time_point sentAt;
    // Sends made so far, the first included, so a new request starts at 1.
    int tries;
};

}  // namespace

struct AsioExchange::Io {
    Io(AsioExchange& owner, int ackSize, const std::string& logPath)
        : owner(owner),
          socket(context, udp::endpoint(udp::v4(), 0)),
          resendTimer(context),
          work(asio::make_work_guard(context)),
          ackSize(ackSize),
          log(logPath, kUdpFromLineBytes, kUdpToLineBytes) {
        socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        pending.reserve(64);
    }

    void start() {
        receive();
        armResendTimer();
    }

    void receive() {
        // The buffer and sender are single members, so the next receive is started only after
        // handle has finished with them. Errors other than cancellation skip the datagram and keep
        // the loop going.
        socket.async_receive_from(asio::buffer(buffer), sender, [this](const std::error_code& error, std::size_t length) {
            if (error == asio::error::operation_aborted) return;
            if (!error) handle(static_cast<int>(length));
            receive();
        });
    }

    void handle(int length) {
        // Bytes 0 to 7 are read or copied below, and AsioFrame holds 64, so a datagram of 7 or 65
        // bytes is dropped before it is logged, handed over or answered.
        if (length < 8 || length > static_cast<int>(sizeof(AsioFrame::data))) return;
        log.received();
        const bool answer = (buffer[6] & 0x80) != 0;
        if (answer) {
            // The request it answers is no longer resent.
            for (std::size_t i = 0; i < pending.size(); ++i) {
                // An answer carries the request's byte 6 with the top bit set: request 0x07 comes
                // back as 0x87, and masking gives 0x07 again. The endpoint must match too, since
                // different peers may use the same value.
                if (pending[i].frame[6] == (buffer[6] & 0x7F) && pending[i].to == sender) {
                    pending[i] = pending.back();
                    pending.pop_back();
                    break;
                }
            }
        }
        owner.handOver(buffer.data(), length, answer);
        if (answer) return;
        // Bytes past the copied 8 stay zero. The array bounds ackSize at 64.
        std::array<std::uint8_t, 64> ack{};
        std::memcpy(ack.data(), buffer.data(), 8);
        ack[0] = static_cast<std::uint8_t>(ackSize);
        ack[6] = static_cast<std::uint8_t>(buffer[6] | 0x80);
        log.answered();
        std::error_code ignored;
        socket.send_to(asio::buffer(ack.data(), static_cast<std::size_t>(ackSize)), sender, 0, ignored);
    }

    void send(const Pending& request) {
        std::error_code ignored;
        log.answered();
        socket.send_to(asio::buffer(request.frame.data(), static_cast<std::size_t>(request.length)), request.to, 0,
                       ignored);
        // Queued whatever the send returned, so a failed first send is retried like a lost one.
        pending.push_back(request);
    }

    void armResendTimer() {
        resendTimer.expires_after(kResendPass);
        resendTimer.async_wait([this](const std::error_code& error) {
            if (error) return;
            resendDue();
            armResendTimer();
        });
    }

    // With three tries, a request is sent at once, again on the first passes at least 1 s and then
    // 2 s later, and dropped about 3 s after the start. Removal moves the last entry into slot i,
    // so i stays put to examine it next.
    void resendDue() {
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < pending.size();) {
            Pending& request = pending[i];
            if (now - request.sentAt < kRetryInterval) {
                ++i;
            } else if (request.tries >= kTries) {
                pending[i] = pending.back();
                pending.pop_back();  // given up
            } else {
                std::error_code ignored;
                socket.send_to(asio::buffer(request.frame.data(), static_cast<std::size_t>(request.length)), request.to,
                               0, ignored);
                request.sentAt = now;
                ++request.tries;
                ++i;
            }
        }
    }

    AsioExchange& owner;
    // Declared before the socket, timer and work guard, which are built from it and must be
    // destroyed before it.
    asio::io_context context;
    udp::socket socket;
    asio::steady_timer resendTimer;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint sender;
    std::vector<Pending> pending;
    int ackSize;
    CopiedLog log;
};

// The first receive and the timer are queued before the io thread starts, so run() has work from
// the beginning. The threads start in the body, once every member they use is constructed.
AsioExchange::AsioExchange(int ackSize, bool withApplication, const std::string& logPath)
    : io(std::make_unique<Io>(*this, ackSize, logPath)) {
    boundPort = io->socket.local_endpoint().port();
    incoming.reserve(256);
    io->start();
    ioThread = std::thread([this] { io->context.run(); });
    if (withApplication) application = std::thread([this] { runApplication(); });
}

// Joining the io thread first means no handOver can follow. The flag is set under the lock so that
// the application cannot test it, miss the change and then sleep through the notification.
AsioExchange::~AsioExchange() {
    io->context.stop();
    ioThread.join();
    {
        std::lock_guard<std::mutex> guard(handOffLock);
        stopping.store(true);
    }
    handedOver.notify_all();
    if (application.joinable()) application.join();
}

void AsioExchange::handOver(const std::uint8_t* data, int length, bool answer) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(handOffLock);
        AsioFrame frame;
        std::memcpy(frame.data, data, static_cast<std::size_t>(length));
        frame.length = length;
        frame.answer = answer;
        incoming.push_back(frame);
        // The consumer checks for an empty vector and sets this flag under the same lock, so a
        // frame either is seen by that check or finds the flag set. A busy consumer costs no
        // notification.
        wake = appSleeping;
    }
    if (wake) handedOver.notify_one();
}

bool AsioExchange::takeHandedOver(std::vector<AsioFrame>* into, int timeoutMs) {
    into->clear();
    std::unique_lock<std::mutex> guard(handOffLock);
    if (incoming.empty()) {
        appSleeping = true;
        handedOver.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [this] { return !incoming.empty() || stopping.load(); });
        appSleeping = false;
    }
    // The vector passed in was cleared above, so the swap leaves incoming empty and the two keep
    // reusing their storage.
    into->swap(incoming);
    return !into->empty();
}

void AsioExchange::runApplication() {
    std::vector<AsioFrame> taken;
    taken.reserve(256);
    while (!stopping.load()) {
        if (takeHandedOver(&taken, 100)) deliveries.fetch_add(taken.size(), std::memory_order_release);
    }
}

// Needs an object without an application thread, which would otherwise take the answers awaited
// here. The frame is copied into the posted handler, so resends do not depend on the caller's
// buffer.
int AsioExchange::roundTrip(std::uint16_t port, const std::uint8_t* frame, int length) {
    Pending request{};
    std::memcpy(request.frame.data(), frame, static_cast<std::size_t>(length));
    request.length = length;
    request.to = udp::endpoint(asio::ip::address_v4::loopback(), port);
    request.sentAt = Clock::now();
    request.tries = 1;
    asio::post(io->context, [this, request] { io->send(request); });
    static thread_local std::vector<AsioFrame> taken;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < giveUp) {
        if (!takeHandedOver(&taken, 1000)) continue;
        for (const AsioFrame& answer : taken) {
            // Frames that do not match, such as a late answer to an earlier request, are discarded
            // with the batch.
            if (answer.answer && answer.data[6] == (frame[6] | 0x80)) return 1;
        }
    }
    return 0;
}

bool AsioExchange::waitDelivered(std::uint64_t count, int timeoutMs) const {
    return waiting::waitFor([&] { return delivered() >= count; }, timeoutMs);
}

}  // namespace bench
