// The C interface: exchanges over loopback UDP through handles and status
// codes, deliveries read as MutualPacket, the counters at any struct size, the
// trace callback, and a status for every misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "mutual/custom_mutual.h"
#include "mutual/kiv_mutual.h"
#include "mutual/mutual_c.h"

namespace mutual::test {
namespace {

using frames::Bytes;

// Drives the C functions as a host program would: it creates a window, starts an exchange on it
// with this message number, opens a port and takes what arrives from the window's queue. A
// delivery carries a pointer to a packet, which the host reads and then hands back through the
// recover call of the object that delivered it. CExchange ties one window to one exchange and
// keeps this order for the UDP tests, while event objects and bare windows are created and
// destroyed by hand. Results arrive asynchronously, so reads have a deadline and counters are
// polled.
constexpr unsigned int kDeliveryMessage = 0x0400 + 70;
// Only a failing run waits this long, since a read returns as soon as a message is there.
constexpr int kWaitMs = 10000;

// A C message window and an exchange object started on it, both released at
// the end of the test.
struct CExchange {
    // The checks are EXPECT because the return inside ASSERT does not compile in a constructor.
    // protocolType matters only when kiv is false.
    explicit CExchange(bool kiv = true, unsigned char protocolType = 0) {
        EXPECT_EQ(mutual_window_create(&window), MUTUAL_OK);
        EXPECT_EQ(kiv ? mutual_kiv_create(&exchange) : mutual_custom_create(protocolType, &exchange), MUTUAL_OK);
    }
    ~CExchange() {
        // The exchange goes first, so that it cannot deliver to a window that is already gone.
        mutual_exchange_destroy(exchange);
        mutual_window_destroy(window);
    }
    // A copy would release the same two handles a second time.
    CExchange(const CExchange&) = delete;
    CExchange& operator=(const CExchange&) = delete;

    // A failed ASSERT leaves only this function: the test is marked as failed, but its body goes
    // on after the call.
    void startOnUdp(std::uint16_t port) {
        ASSERT_EQ(mutual_exchange_start(exchange, window, kDeliveryMessage), MUTUAL_OK);
        ASSERT_EQ(mutual_exchange_open_udp(exchange, port), MUTUAL_OK);
    }

    // The next delivery, copied, with its packet given back.
    bool nextDelivery(std::uintptr_t* kind, Bytes* bytes, std::uint32_t* ip = nullptr, std::uint16_t* port = nullptr) {
        MutualMessage message{};
        // Other messages are skipped, and each skipped one starts the wait anew. A timeout or a
        // failed window ends the loop, and the caller gets false.
        while (mutual_window_get(window, &message, kWaitMs) == MUTUAL_OK) {
            if (message.message != kDeliveryMessage) continue;
            // The message holds the packet's address in lParam and the kind of delivery in wParam.
            auto* packet = reinterpret_cast<MutualPacket*>(message.lParam);
            *kind = message.wParam;
            // The bytes are copied before the packet goes back, because its contents may not be
            // read after the recover call.
            bytes->assign(packet->data, packet->data + packet->length);
            if (ip != nullptr) *ip = packet->ip;
            // The port stays in network byte order, so callers compare it with networkPort(...)
            // and not with the number they opened.
            if (port != nullptr) *port = packet->port;
            EXPECT_GE(packet->capacity, packet->length);
            EXPECT_EQ(mutual_exchange_recover_packet(exchange, packet), MUTUAL_OK);
            return true;
        }
        return false;
    }

    MutualWindow window = nullptr;
    MutualExchange* exchange = nullptr;
};

// Each call takes a new snapshot, so a poll has to call it again instead of keeping the result.
MutualCounters countersOf(MutualExchange* exchange) {
    MutualCounters counters{};
    EXPECT_EQ(mutual_exchange_get_counters(exchange, &counters, sizeof counters), MUTUAL_OK);
    return counters;
}

// mutual_window_get_all hands over more than its inner block at once, in
// order, and answers as mutual_window_get does when nothing comes.
TEST(CWindow, GetAllTakesEveryQueuedMessageInOrder) {
    MutualWindow window = nullptr;
    ASSERT_EQ(mutual_window_create(&window), MUTUAL_OK);
    // The running wParam shows the order, and the negative lParam shows that the sign survives the
    // trip through the queue.
    for (std::uintptr_t i = 0; i < 100; ++i) ASSERT_EQ(mutual_window_post(window, kDeliveryMessage, i, -1), MUTUAL_OK);
    std::vector<MutualMessage> taken(200);
    unsigned int count = 0;
    // The limit of 70 is reached with 100 messages queued; the other 30 must stay for the next
    // call.
    ASSERT_EQ(mutual_window_get_all(window, taken.data(), 70, &count, 0), MUTUAL_OK);
    EXPECT_EQ(count, 70u);
    // There is room for 130, but the call answers with the 30 that are there and does not wait to
    // fill the array.
    ASSERT_EQ(mutual_window_get_all(window, taken.data() + 70, 130, &count, 0), MUTUAL_OK);
    EXPECT_EQ(count, 30u);
    for (std::uintptr_t i = 0; i < 100; ++i) {
        EXPECT_EQ(taken[i].wParam, i);
        EXPECT_EQ(taken[i].lParam, -1);
    }
    EXPECT_EQ(mutual_window_get_all(window, taken.data(), 10, &count, 0), MUTUAL_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(mutual_window_get_all(window, nullptr, 10, &count, 0), MUTUAL_INVALID_ARGUMENT);
    EXPECT_EQ(mutual_window_get_all(window, taken.data(), 0, &count, 0), MUTUAL_INVALID_ARGUMENT);
    EXPECT_EQ(mutual_window_get_all(window, taken.data(), 10, nullptr, 0), MUTUAL_INVALID_ARGUMENT);
    ASSERT_EQ(mutual_window_destroy(window), MUTUAL_OK);
    // The arguments are valid here and only the window is gone, which answers MUTUAL_FAILED and
    // not MUTUAL_INVALID_ARGUMENT.
    EXPECT_EQ(mutual_window_get_all(window, taken.data(), 10, &count, 0), MUTUAL_FAILED);
}

TEST(CApi, TwoExchangesTradeARequestAndItsAcknowledgementOverLoopback) {
    // Declared first and so destroyed last, after both exchanges have been released.
    TempDir dir;
    CExchange host;
    CExchange device;
    const std::uint16_t hostPort = freeUdpPort();
    const std::uint16_t devicePort = freeUdpPort();
    host.startOnUdp(hostPort);
    device.startOnUdp(devicePort);

    const Bytes request = frames::kivFrame(20, 0x07, {{7, 0x5A}});
    // The destination port is passed in network byte order, while startOnUdp takes the plain port
    // number.
    ASSERT_EQ(mutual_exchange_send_req(host.exchange, loopbackIp(), frames::networkPort(devicePort), request.data(),
                                       static_cast<std::uint16_t>(request.size()), 3, 1),
              MUTUAL_OK);

    // Starts at a value that is neither 0 nor 1, so a kind that was never written cannot pass the
    // check below.
    std::uintptr_t kind = 9;
    Bytes bytes;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ASSERT_TRUE(device.nextDelivery(&kind, &bytes, &ip, &port));
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(bytes, request);
    EXPECT_EQ(ip, loopbackIp());
    EXPECT_EQ(port, frames::networkPort(hostPort));

    // The test sends nothing from the device: its exchange acknowledges the request by itself, and
    // the host gets that answer as an ordinary delivery of kind 0.
    ASSERT_TRUE(host.nextDelivery(&kind, &bytes));
    EXPECT_EQ(kind, 0u) << "the acknowledgement answers the request";
    // ASSERT guards the index below. Byte 6 is then 0x87, which is the request's 0x07 with the top
    // bit set (0x07 + 0x80).
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes[6], 0x87);

    // The device counts its acknowledgement just after it delivered the request.
    EXPECT_TRUE(waiting::waitFor([&] { return countersOf(device.exchange).acksSent == 1; }));
    const MutualCounters counters = countersOf(host.exchange);
    EXPECT_EQ(counters.requestsQueued, 1u);
    // The one frame the host received is the acknowledgement.
    EXPECT_EQ(counters.udpFramesReceived, 1u);
    EXPECT_TRUE(waiting::waitFor([&] { return countersOf(host.exchange).packetsOut == 0; })) << "every packet is back";
}

TEST(CApi, AGivenUpRequestCarriesItsRetryFields) {
    TempDir dir;
    CExchange host;
    // The peer gives the request a real port to go to but never replies, so the exchange runs out
    // of retries.
    UdpPeer silent;
    host.startOnUdp(freeUdpPort());
    const Bytes request = frames::kivFrame(12, 0x21);
    // The two trailing ones come back as the packet's retries and interval below.
    ASSERT_EQ(mutual_exchange_send_req(host.exchange, loopbackIp(), silent.networkPort(), request.data(),
                                       static_cast<std::uint16_t>(request.size()), 1, 1),
              MUTUAL_OK);
    MutualMessage message{};
    // Read by hand because nextDelivery passes on neither the retry count nor the interval.
    ASSERT_EQ(mutual_window_get(host.window, &message, kWaitMs), MUTUAL_OK);
    // Kind 1 marks a request given up without an answer. Its packet carries the original bytes and
    // destination, and has to be recovered like any other.
    ASSERT_EQ(message.wParam, 1u);
    auto* packet = reinterpret_cast<MutualPacket*>(message.lParam);
    EXPECT_EQ(packet->retries, 1u);
    EXPECT_EQ(packet->interval, 1u);
    EXPECT_EQ(packet->port, silent.networkPort());
    EXPECT_EQ(Bytes(packet->data, packet->data + packet->length), request);
    EXPECT_EQ(mutual_exchange_recover_packet(host.exchange, packet), MUTUAL_OK);
}

TEST(CApi, SendsAnswerWhyNothingWasSent) {
    TempDir dir;
    CExchange host;
    const Bytes frame = frames::kivFrame(10, 0x07);
    const std::uint32_t ip = loopbackIp();
    const std::uint16_t port = frames::networkPort(9);
    // The frame and the address are usable, so the status can only come from the missing start.
    EXPECT_EQ(mutual_exchange_send_req(host.exchange, ip, port, frame.data(), 10, 3, 1), MUTUAL_NOT_STARTED);
    EXPECT_EQ(mutual_exchange_send_rsp(host.exchange, ip, port, frame.data(), 10), MUTUAL_NOT_STARTED);

    host.startOnUdp(freeUdpPort());
    // The two lengths sit on either side of the limit: 1023 bytes are sent and 1024 are refused.
    const std::vector<unsigned char> longest(1023, 0), tooLong(1024, 0);
    EXPECT_EQ(mutual_exchange_send_rsp(host.exchange, ip, port, longest.data(), 1023), MUTUAL_OK);
    EXPECT_EQ(mutual_exchange_send_rsp(host.exchange, ip, port, tooLong.data(), 1024), MUTUAL_INVALID_ARGUMENT);
    // A null pointer is refused only when the length says there is something to read; with length
    // 0 the same pointer is accepted.
    EXPECT_EQ(mutual_exchange_send_rsp(host.exchange, ip, port, nullptr, 5), MUTUAL_INVALID_ARGUMENT);
    EXPECT_EQ(mutual_exchange_send_rsp(host.exchange, ip, port, nullptr, 0), MUTUAL_OK) << "an empty datagram";

    ASSERT_EQ(mutual_exchange_close(host.exchange), MUTUAL_OK);
    // Starts as 1 so that the loop runs at least once and the final 0 must come from the call.
    int started = 1;
    // The thread ends shortly after close.
    for (int i = 0; i < 500 && started != 0; ++i) {
        ASSERT_EQ(mutual_exchange_is_started(host.exchange, &started), MUTUAL_OK);
        // Waiting on the window paces the loop: 500 rounds of up to 10 ms give the thread about
        // five seconds. Whatever is read is of no interest.
        MutualMessage none{};
        mutual_window_get(host.window, &none, 10);
    }
    EXPECT_EQ(started, 0);
    // After a close the sends answer as they did before the first start.
    EXPECT_EQ(mutual_exchange_send_req(host.exchange, ip, port, frame.data(), 10, 3, 1), MUTUAL_NOT_STARTED);
}

TEST(CApi, PortsAnswerWhetherTheyOpenedAndClosed) {
    TempDir dir;
    CExchange first;
    CExchange second;
    const std::uint16_t port = freeUdpPort();
    first.startOnUdp(port);
    ASSERT_EQ(mutual_exchange_start(second.exchange, second.window, kDeliveryMessage), MUTUAL_OK);
    // Both exchanges are started, so the failure comes from the port that the first one already
    // holds.
    EXPECT_EQ(mutual_exchange_open_udp(second.exchange, port), MUTUAL_FAILED) << "the port is taken";
    // Set to the opposite of the expected answer, as is com below, so that an output left
    // unwritten fails the test.
    int open = 1;
    EXPECT_EQ(mutual_exchange_is_udp_open(second.exchange, &open), MUTUAL_OK);
    EXPECT_EQ(open, 0);
    // The failed open left nothing behind to close, which is a status of its own and not a general
    // failure.
    EXPECT_EQ(mutual_exchange_close_udp(second.exchange), MUTUAL_NOT_OPEN);
    EXPECT_EQ(mutual_exchange_close_udp(first.exchange), MUTUAL_OK);
    EXPECT_EQ(mutual_exchange_close_serial(first.exchange), MUTUAL_NOT_OPEN);
    unsigned char com = 7;
    EXPECT_EQ(mutual_exchange_get_serial_id(first.exchange, &com), MUTUAL_OK);
    EXPECT_EQ(com, 0u) << "no COM port tried yet";
}

TEST(CApi, KivAndCustomChecksumsAndProtocolTypeAreThoseOfTheClasses) {
    Bytes kiv = frames::kivFrame(16, 0x44, {{8, 0x99}});
    Bytes custom = frames::customFrame(16, 0x21, 0x05, {{6, 0x77}});
    unsigned char checksum = 0;
    ASSERT_EQ(mutual_kiv_checksum(kiv.data(), &checksum), MUTUAL_OK);
    // The class's own function gives the expected value, so this test checks that the C call
    // agrees with it, not the sum itself.
    EXPECT_EQ(checksum, CKivMutual::calculateChecksum(kiv.data()));
    ASSERT_EQ(mutual_custom_checksum(custom.data(), &checksum), MUTUAL_OK);
    EXPECT_EQ(checksum, CCustomMutual::calculateChecksum(custom.data()));

    // 0x7F and 0x80 lie on either side of the sign bit, so a type that went through a signed char
    // would come back changed.
    for (const unsigned char type : {0, 1, 0x7F, 0x80, 0xFF}) {
        CExchange exchange(false, type);
        unsigned char answered = 0;
        ASSERT_EQ(mutual_exchange_get_protocol_type(exchange.exchange, &answered), MUTUAL_OK);
        EXPECT_EQ(answered, type);
    }
    CExchange kivExchange;
    unsigned char none = 0;
    // A live exchange of the other kind is a valid handle, so the question is answered as
    // unsupported and not as a bad argument.
    EXPECT_EQ(mutual_exchange_get_protocol_type(kivExchange.exchange, &none), MUTUAL_NOT_SUPPORTED);
}

// A host built against an older, shorter counter struct gets the bytes it
// names; one built with a newer, longer one (or any size past the struct, up
// to SIZE_MAX) gets the struct, its own fields past it untouched.
TEST(CApi, CountersFillNoMoreThanTheSizeTheHostPassesNorTheStruct) {
    // Never started: the counters can be read from the moment the exchange exists.
    CExchange exchange;
    constexpr std::size_t kGuard = 64;
    // In order: a host that knows only the fields before udpFramesSent, one that lacks the last
    // eight bytes, an exact match, one with 24 bytes more, and the largest size there is, which
    // would wrap if the library added to it.
    for (const std::size_t size : {offsetof(MutualCounters, udpFramesSent), sizeof(MutualCounters) - 8,
                                   sizeof(MutualCounters), sizeof(MutualCounters) + 24, SIZE_MAX}) {
        // The 0xEE fill shows which bytes were written, and the guard behind the struct catches a
        // copy that follows the passed size too far.
        std::vector<unsigned char> buffer(sizeof(MutualCounters) + kGuard, 0xEE);
        ASSERT_EQ(mutual_exchange_get_counters(exchange.exchange, reinterpret_cast<MutualCounters*>(buffer.data()), size),
                  MUTUAL_OK);
        // For a size of sizeof(MutualCounters) + 24 this is still sizeof(MutualCounters), so all
        // 64 guard bytes must keep their fill.
        const std::size_t written = std::min(size, sizeof(MutualCounters));
        for (std::size_t i = written; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " was written, size " << size;
        }
        // A fresh exchange has counted nothing, so a copied first byte is 0 and no longer 0xEE.
        EXPECT_EQ(buffer[0], 0) << "the first counter was copied";
    }
    MutualCounters counters{};
    EXPECT_EQ(mutual_exchange_get_counters(exchange.exchange, &counters, 0), MUTUAL_INVALID_ARGUMENT);
}

// The callback writes these fields while the test polls them, possibly from another thread, hence
// the atomics.
struct TraceLog {
    std::atomic<int> calls{0};
    std::atomic<int> lastReason{0};
};

// MUTUAL_CALL is part of the function's type and has to match the callback type that the library
// declares. The context is the pointer given to mutual_exchange_set_trace_hook.
void MUTUAL_CALL recordTrace(void* context, const MutualTraceEvent* event) {
    auto* log = static_cast<TraceLog*>(context);
    // Stored before the count goes up, so a test that sees a new call also sees the reason that
    // belongs to it.
    log->lastReason = event->reason;
    ++log->calls;
}

TEST(CApi, TraceCallbackTellsADroppedDatagramUntilItIsTakenAway) {
    TempDir dir;
    CExchange exchange;
    const std::uint16_t port = freeUdpPort();
    exchange.startOnUdp(port);
    TraceLog log;
    ASSERT_EQ(mutual_exchange_set_trace_hook(exchange.exchange, recordTrace, &log), MUTUAL_OK);
    UdpPeer peer;
    const Bytes notAFrame = {0x30, 0x01, 0x02};  // its length byte claims 48 bytes
    ASSERT_TRUE(peer.sendTo(port, notAFrame));
    // Ends at the first call; otherwise 1000 rounds of up to 10 ms give the datagram about ten
    // seconds.
    for (int i = 0; i < 1000 && log.calls == 0; ++i) {
        MutualMessage none{};
        mutual_window_get(exchange.window, &none, 10);
    }
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.lastReason, MUTUAL_DROP_INVALID_LENGTH);

    // A null function takes the callback away, while the exchange goes on running and counting.
    ASSERT_EQ(mutual_exchange_set_trace_hook(exchange.exchange, nullptr, nullptr), MUTUAL_OK);
    ASSERT_TRUE(peer.sendTo(port, notAFrame));
    // The counter proves that the second datagram was handled. Without this wait the unchanged
    // call count could just mean that it had not arrived yet.
    for (int i = 0; i < 1000 && countersOf(exchange.exchange).droppedInvalidLength < 2; ++i) {
        MutualMessage none{};
        mutual_window_get(exchange.window, &none, 10);
    }
    EXPECT_EQ(countersOf(exchange.exchange).droppedInvalidLength, 2u);
    EXPECT_EQ(log.calls, 1) << "no call once the callback is taken away";
}

TEST(CApi, WindowsAnswerTimeOutAndFailureApart) {
    MutualWindow window = nullptr;
    ASSERT_EQ(mutual_window_create(&window), MUTUAL_OK);
    MutualMessage message{};
    EXPECT_EQ(mutual_window_get(window, &message, 20), MUTUAL_TIMEOUT);
    // A negative lParam checks that the value stays signed through the post and the get.
    ASSERT_EQ(mutual_window_post(window, kDeliveryMessage, 5, -6), MUTUAL_OK);
    ASSERT_EQ(mutual_window_get(window, &message, kWaitMs), MUTUAL_OK);
    EXPECT_EQ(message.message, kDeliveryMessage);
    EXPECT_EQ(message.wParam, 5u);
    EXPECT_EQ(message.lParam, -6);
    ASSERT_EQ(mutual_window_destroy(window), MUTUAL_OK);
    EXPECT_EQ(mutual_window_post(window, kDeliveryMessage, 0, 0), MUTUAL_FAILED);
    // The same call with the same wait answered MUTUAL_TIMEOUT while the window existed, so a host
    // loop can tell an idle window from a lost one.
    EXPECT_EQ(mutual_window_get(window, &message, 20), MUTUAL_FAILED);
    // The COM number 0 is refused, whatever the path.
    EXPECT_EQ(mutual_set_serial_device_path(0, "/dev/null"), MUTUAL_INVALID_ARGUMENT);
}

TEST(CApi, EventUdpNotifiesTheHostWindowWithItsSocket) {
    MutualWindow window = nullptr;
    MutualEventUdp* udp = nullptr;
    ASSERT_EQ(mutual_window_create(&window), MUTUAL_OK);
    ASSERT_EQ(mutual_event_udp_create(&udp), MUTUAL_OK);
    unsigned int socket = 0;
    // The object exists but is not open, so there is no socket to tell yet.
    EXPECT_EQ(mutual_event_udp_get_socket(udp, &socket), MUTUAL_NOT_OPEN);
    const std::uint16_t port = freeUdpPort();
    ASSERT_EQ(mutual_event_udp_open(udp, port, window, kDeliveryMessage), MUTUAL_OK);
    ASSERT_EQ(mutual_event_udp_get_socket(udp, &socket), MUTUAL_OK);
    UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(port, {1, 2, 3}));
    MutualMessage message{};
    ASSERT_EQ(mutual_window_get(window, &message, kWaitMs), MUTUAL_OK);
    EXPECT_EQ(message.message, kDeliveryMessage);
    // Unlike an exchange's delivery, this message carries no packet: wParam is the socket that
    // became readable, and the low 16 bits of lParam hold the event.
    EXPECT_EQ(message.wParam, socket);
    EXPECT_EQ(message.lParam & 0xFFFF, 1) << "FD_READ";
    EXPECT_EQ(mutual_event_udp_close(udp), MUTUAL_OK);
    // The second close finds nothing open, yet the object stays valid until it is destroyed.
    EXPECT_EQ(mutual_event_udp_close(udp), MUTUAL_NOT_OPEN);
    EXPECT_EQ(mutual_event_udp_destroy(udp), MUTUAL_OK);
    mutual_window_destroy(window);
}

TEST(CApi, EventSerialPostsEachLengthPrefixedFrame) {
    // The pseudo-terminal pair stands in for a serial cable: the library opens one end by its COM
    // number, and the test reads and writes the other.
    pty::PtyPair line;
    ASSERT_TRUE(line.ok());
    MutualWindow window = nullptr;
    MutualEventSerial* serial = nullptr;
    ASSERT_EQ(mutual_window_create(&window), MUTUAL_OK);
    ASSERT_EQ(mutual_event_serial_create(&serial), MUTUAL_OK);
    // Null with length 0 passes as an argument, so the closed port decides the answer.
    EXPECT_EQ(mutual_event_serial_send(serial, nullptr, 0), MUTUAL_NOT_OPEN);
    ASSERT_EQ(mutual_event_serial_open(serial, line.comNumber(), 9600, window, kDeliveryMessage), MUTUAL_OK);
    unsigned char com = 0;
    ASSERT_EQ(mutual_event_serial_get_serial_id(serial, &com), MUTUAL_OK);
    EXPECT_EQ(com, line.comNumber());

    // Two frames in one write. The leading byte counts itself: 0x03 covers 03 10 11, and 0x02
    // covers 02 12, so the library has to cut the stream after the third byte.
    ASSERT_TRUE(line.write({0x03, 0x10, 0x11, 0x02, 0x12}));
    for (const Bytes& expected : {Bytes{0x03, 0x10, 0x11}, Bytes{0x02, 0x12}}) {
        MutualMessage message{};
        ASSERT_EQ(mutual_window_get(window, &message, kWaitMs), MUTUAL_OK);
        auto* packet = reinterpret_cast<MutualPacket*>(message.lParam);
        EXPECT_EQ(Bytes(packet->data, packet->data + packet->length), expected);
        // Packets from an event object go back to that object, after their bytes have been
        // compared.
        EXPECT_EQ(mutual_event_serial_recover_packet(serial, packet), MUTUAL_OK);
    }
    const unsigned char out[] = {0x02, 0x7E};
    ASSERT_EQ(mutual_event_serial_send(serial, out, 2), MUTUAL_OK);
    // The two bytes arrive as given, with nothing added on the line.
    EXPECT_EQ(line.readExactly(2), (Bytes{0x02, 0x7E}));
    EXPECT_EQ(mutual_event_serial_close(serial), MUTUAL_OK);
    EXPECT_EQ(mutual_event_serial_close(serial), MUTUAL_NOT_OPEN);
    EXPECT_EQ(mutual_event_serial_destroy(serial), MUTUAL_OK);
    mutual_window_destroy(window);
}

// Every call with a null handle or out-parameter answers
// MUTUAL_INVALID_ARGUMENT and touches nothing.
TEST(CApi, NullHandlesAndOutParametersAreRefused) {
    // These objects are live though never started or opened, so a refusal comes from the argument
    // under test and not from a dead handle.
    CExchange live;
    MutualEventUdp* udp = nullptr;
    MutualEventSerial* serial = nullptr;
    ASSERT_EQ(mutual_event_udp_create(&udp), MUTUAL_OK);
    ASSERT_EQ(mutual_event_serial_create(&serial), MUTUAL_OK);
    MutualExchange* ex = live.exchange;
    unsigned char byte = 0;
    int flag = 0;
    const unsigned char frame[] = {2, 0};
    // Holding each call as a function lets one loop run them all and name the one that answers
    // wrongly.
    struct Case {
        const char* call;
        std::function<int()> run;
    };
    // The lambdas capture by reference and run below, while the objects they use still exist.
    // Besides null pointers, the list holds a negative length for event_serial_send.
    const std::vector<Case> cases = {
        {"window_create", [] { return mutual_window_create(nullptr); }},
        {"window_get", [&] { return mutual_window_get(live.window, nullptr, 0); }},
        {"get_local_ip", [] { return mutual_get_local_ip(nullptr); }},
        {"kiv_checksum frame", [&] { return mutual_kiv_checksum(nullptr, &byte); }},
        {"kiv_checksum out", [&] { return mutual_kiv_checksum(frame, nullptr); }},
        {"custom_checksum", [&] { return mutual_custom_checksum(nullptr, &byte); }},
        {"kiv_create", [] { return mutual_kiv_create(nullptr); }},
        {"custom_create", [] { return mutual_custom_create(1, nullptr); }},
        {"start", [&] { return mutual_exchange_start(nullptr, live.window, kDeliveryMessage); }},
        {"close", [] { return mutual_exchange_close(nullptr); }},
        {"is_started handle", [&] { return mutual_exchange_is_started(nullptr, &flag); }},
        {"is_started out", [&] { return mutual_exchange_is_started(ex, nullptr); }},
        {"open_udp", [] { return mutual_exchange_open_udp(nullptr, 1); }},
        {"close_udp", [] { return mutual_exchange_close_udp(nullptr); }},
        {"is_udp_open", [&] { return mutual_exchange_is_udp_open(ex, nullptr); }},
        {"open_serial", [] { return mutual_exchange_open_serial(nullptr, 1, 9600); }},
        {"close_serial", [] { return mutual_exchange_close_serial(nullptr); }},
        {"is_serial_open", [&] { return mutual_exchange_is_serial_open(ex, nullptr); }},
        {"get_serial_id", [&] { return mutual_exchange_get_serial_id(ex, nullptr); }},
        {"get_protocol_type", [&] { return mutual_exchange_get_protocol_type(nullptr, &byte); }},
        {"send_req", [&] { return mutual_exchange_send_req(nullptr, 1, 1, frame, 2, 1, 1); }},
        {"send_rsp", [&] { return mutual_exchange_send_rsp(nullptr, 1, 1, frame, 2); }},
        {"recover_packet handle", [&] { return mutual_exchange_recover_packet(nullptr, nullptr); }},
        {"recover_packet packet", [&] { return mutual_exchange_recover_packet(ex, nullptr); }},
        {"get_counters handle", [&] { return mutual_exchange_get_counters(nullptr, nullptr, 8); }},
        {"get_counters out", [&] { return mutual_exchange_get_counters(ex, nullptr, 8); }},
        {"set_trace_hook", [] { return mutual_exchange_set_trace_hook(nullptr, recordTrace, nullptr); }},
        {"event_udp_create", [] { return mutual_event_udp_create(nullptr); }},
        {"event_udp_open", [&] { return mutual_event_udp_open(nullptr, 1, live.window, 1); }},
        {"event_udp_close", [] { return mutual_event_udp_close(nullptr); }},
        {"event_udp_is_open", [&] { return mutual_event_udp_is_open(udp, nullptr); }},
        {"event_udp_get_socket", [&] { return mutual_event_udp_get_socket(udp, nullptr); }},
        {"event_serial_create", [] { return mutual_event_serial_create(nullptr); }},
        {"event_serial_open", [&] { return mutual_event_serial_open(nullptr, 1, 9600, live.window, 1); }},
        {"event_serial_close", [] { return mutual_event_serial_close(nullptr); }},
        {"event_serial_is_open", [&] { return mutual_event_serial_is_open(serial, nullptr); }},
        {"event_serial_send data", [&] { return mutual_event_serial_send(serial, nullptr, 3); }},
        {"event_serial_send length", [&] { return mutual_event_serial_send(serial, frame, -1); }},
        {"event_serial_get_serial_id", [&] { return mutual_event_serial_get_serial_id(serial, nullptr); }},
        {"event_serial_recover_packet", [&] { return mutual_event_serial_recover_packet(serial, nullptr); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), MUTUAL_INVALID_ARGUMENT) << c.call;
    // Destroying nothing is as harmless as freeing nothing.
    EXPECT_EQ(mutual_exchange_destroy(nullptr), MUTUAL_OK);
    EXPECT_EQ(mutual_event_udp_destroy(nullptr), MUTUAL_OK);
    EXPECT_EQ(mutual_event_serial_destroy(nullptr), MUTUAL_OK);
    // Both were created but never opened, and still have to be released.
    mutual_event_udp_destroy(udp);
    mutual_event_serial_destroy(serial);
}

}  // namespace
}  // namespace mutual::test
