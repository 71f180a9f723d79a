// The C interface misused as hosts misuse it: every call on a handle with a
// null, garbage, zeroed, destroyed or other kind's handle, a window of
// another thread or none at all, packets given back twice or never delivered,
// sizes past any struct. Every row answers its status; none crashes or hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/frames.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "mutual/mutual_c.h"

namespace mutual::test {
namespace {

// 0x0400 is WM_USER, the start of the range Windows leaves to a program's own messages. It is
// written out so that the test needs no Windows header.
constexpr unsigned int kMessage = 0x0400 + 71;
// Used where a message has been posted or a datagram sent, so it bounds a failing run and does not
// slow a passing one.
constexpr int kWaitMs = 10000;

// The handles one row of the table passes.
struct Handles {
    MutualExchange* exchange;
    MutualEventUdp* udp;
    MutualEventSerial* serial;
};

// One row of the call table. The name is the C function's without its mutual_ prefix and appears
// in the failure text; run makes the call and returns its status for the caller to compare.
struct Call {
    const char* name;
    std::function<int(const Handles&)> run;
};

// Every call that takes a handle, with arguments that would be fine on a
// live object, so that the handle alone decides the answer.
std::vector<Call> handleCalls(MutualWindow window) {
    // These are static because the lambdas outlive this function inside the returned vector.
    // Statics need no capture, while the window is a parameter and has to be captured by value.
    // The frame's first byte, 10, equals the length the send rows pass.
    static unsigned char frame[] = {10, 0, 0, 0, 0, 0, 0x07, 0, 0, 0};
    static MutualPacket packet{};
    static MutualCounters counters{};
    static int flag;
    static unsigned char byte;
    static unsigned int socket;
    static std::uint32_t id;
    static MutualDeliveryInfo info;
    // The order matters if the table is ever used on live handles: each kind's destroy row comes
    // before its other rows, so the calls after it would meet a dead handle. With handles that
    // must be refused, no row changes what a later one sees.
    return {
        {"exchange_destroy", [](const Handles& h) { return mutual_exchange_destroy(h.exchange); }},
        {"exchange_start", [=](const Handles& h) { return mutual_exchange_start(h.exchange, window, kMessage); }},
        {"exchange_close", [](const Handles& h) { return mutual_exchange_close(h.exchange); }},
        {"exchange_is_started", [](const Handles& h) { return mutual_exchange_is_started(h.exchange, &flag); }},
        {"exchange_open_udp", [](const Handles& h) { return mutual_exchange_open_udp(h.exchange, 0); }},
        {"exchange_close_udp", [](const Handles& h) { return mutual_exchange_close_udp(h.exchange); }},
        {"exchange_is_udp_open", [](const Handles& h) { return mutual_exchange_is_udp_open(h.exchange, &flag); }},
        {"exchange_open_serial", [](const Handles& h) { return mutual_exchange_open_serial(h.exchange, 200, 9600); }},
        {"exchange_close_serial", [](const Handles& h) { return mutual_exchange_close_serial(h.exchange); }},
        {"exchange_is_serial_open", [](const Handles& h) { return mutual_exchange_is_serial_open(h.exchange, &flag); }},
        {"exchange_get_serial_id", [](const Handles& h) { return mutual_exchange_get_serial_id(h.exchange, &byte); }},
        {"exchange_get_protocol_type",
         [](const Handles& h) { return mutual_exchange_get_protocol_type(h.exchange, &byte); }},
        {"exchange_send_req",
         [](const Handles& h) { return mutual_exchange_send_req(h.exchange, 0x0100007F, 9, frame, 10, 1, 1); }},
        {"exchange_send_rsp",
         [](const Handles& h) { return mutual_exchange_send_rsp(h.exchange, 0x0100007F, 9, frame, 10); }},
        {"exchange_send_request",
         [](const Handles& h) { return mutual_exchange_send_request(h.exchange, 0x0100007F, 9, frame, 10, 1, 1, &id); }},
        {"exchange_recover_packet", [](const Handles& h) { return mutual_exchange_recover_packet(h.exchange, &packet); }},
        {"exchange_get_delivery_info",
         [](const Handles& h) { return mutual_exchange_get_delivery_info(h.exchange, &packet, &info, sizeof info); }},
        {"exchange_set_queue_limit", [](const Handles& h) { return mutual_exchange_set_queue_limit(h.exchange, 4); }},
        {"exchange_set_receive_workers",
         [](const Handles& h) { return mutual_exchange_set_receive_workers(h.exchange, 1); }},
        {"exchange_set_ack_on_commit", [](const Handles& h) { return mutual_exchange_set_ack_on_commit(h.exchange, 1); }},
        {"exchange_commit_packet", [](const Handles& h) { return mutual_exchange_commit_packet(h.exchange, &packet); }},
        {"exchange_get_counters",
         [](const Handles& h) { return mutual_exchange_get_counters(h.exchange, &counters, sizeof counters); }},
        {"exchange_set_trace_hook",
         [](const Handles& h) { return mutual_exchange_set_trace_hook(h.exchange, nullptr, nullptr); }},
        {"event_udp_destroy", [](const Handles& h) { return mutual_event_udp_destroy(h.udp); }},
        {"event_udp_open", [=](const Handles& h) { return mutual_event_udp_open(h.udp, 0, window, kMessage); }},
        {"event_udp_close", [](const Handles& h) { return mutual_event_udp_close(h.udp); }},
        {"event_udp_is_open", [](const Handles& h) { return mutual_event_udp_is_open(h.udp, &flag); }},
        {"event_udp_get_socket", [](const Handles& h) { return mutual_event_udp_get_socket(h.udp, &socket); }},
        {"event_serial_destroy", [](const Handles& h) { return mutual_event_serial_destroy(h.serial); }},
        {"event_serial_open",
         [=](const Handles& h) { return mutual_event_serial_open(h.serial, 200, 9600, window, kMessage); }},
        {"event_serial_close", [](const Handles& h) { return mutual_event_serial_close(h.serial); }},
        {"event_serial_is_open", [](const Handles& h) { return mutual_event_serial_is_open(h.serial, &flag); }},
        {"event_serial_send", [](const Handles& h) { return mutual_event_serial_send(h.serial, frame, 2); }},
        {"event_serial_get_serial_id",
         [](const Handles& h) { return mutual_event_serial_get_serial_id(h.serial, &byte); }},
        {"event_serial_recover_packet",
         [](const Handles& h) { return mutual_event_serial_recover_packet(h.serial, &packet); }},
    };
}

// Makes a handle out of a bare number. The test itself never dereferences the result; it only
// passes it to the C interface, which has to judge it by its value.
template <typename Handle>
Handle* fromInteger(std::uintptr_t value) {
    return reinterpret_cast<Handle*>(value);
}

// Puts one number in all three fields, so that whichever handle a call picks, it gets the value
// under test.
Handles sameValue(std::uintptr_t value) {
    return {fromInteger<MutualExchange>(value), fromInteger<MutualEventUdp>(value),
            fromInteger<MutualEventSerial>(value)};
}

// A window and one live object of each kind, for tests that need valid handles. The constructor
// uses EXPECT because a fatal ASSERT returns from its function and googletest does not allow that
// in a constructor; a failed create is reported and the test goes on.
struct Live {
    Live() {
        EXPECT_EQ(mutual_window_create(&window), MUTUAL_OK);
        EXPECT_EQ(mutual_kiv_create(&handles.exchange), MUTUAL_OK);
        EXPECT_EQ(mutual_event_udp_create(&handles.udp), MUTUAL_OK);
        EXPECT_EQ(mutual_event_serial_create(&handles.serial), MUTUAL_OK);
    }
    // The window goes last, since a started exchange may still post to it until it is destroyed.
    // Statuses are not checked here, so a test may destroy a handle itself beforehand.
    ~Live() {
        mutual_exchange_destroy(handles.exchange);
        mutual_event_udp_destroy(handles.udp);
        mutual_event_serial_destroy(handles.serial);
        mutual_window_destroy(window);
    }
    MutualWindow window = nullptr;
    // The braces set all three pointers to null before the create calls write to them.
    Handles handles{};
};

// Garbage, a zeroed buffer used as a handle, a pointer to a live object of
// the host, handles destroyed (twice over: the table's destroy rows run
// again on them), and each live handle passed where another kind belongs:
// all refused, whatever the call.
TEST(CMisuse, EveryCallRefusesAHandleThatNamesNoLiveObjectOfItsKind) {
    TempDir dir;
    Live live;
    Handles destroyed{};
    // ASSERT, because the row of destroyed handles means something only if each was a real object
    // first.
    ASSERT_EQ(mutual_kiv_create(&destroyed.exchange), MUTUAL_OK);
    ASSERT_EQ(mutual_event_udp_create(&destroyed.udp), MUTUAL_OK);
    ASSERT_EQ(mutual_event_serial_create(&destroyed.serial), MUTUAL_OK);
    // The first destroy must succeed; the destroy rows of the table then try the same handles a
    // second time and must be refused.
    ASSERT_EQ(mutual_exchange_destroy(destroyed.exchange), MUTUAL_OK);
    ASSERT_EQ(mutual_event_udp_destroy(destroyed.udp), MUTUAL_OK);
    ASSERT_EQ(mutual_event_serial_destroy(destroyed.serial), MUTUAL_OK);

    // The alignment is that of an ordinary object and the memory is readable, so neither a
    // misaligned address nor a fault can stand in for the handle check. The value 1 in the table
    // below covers the misaligned case.
    alignas(std::max_align_t) static unsigned char zeroed[256];
    std::memset(zeroed, 0, sizeof zeroed);
    const Handles& l = live.handles;
    // Each row fills all three handle fields. In the last row the live handles move round by one
    // place: the udp handle goes in as an exchange, the serial one as a udp object and the
    // exchange as a serial object. Each is alive, so only its kind can be the reason for the
    // refusal.
    const struct {
        const char* name;
        Handles handles;
    } rows[] = {
        {"0xdeadbeef", sameValue(0xdeadbeefu)},
        {"all ones", sameValue(~std::uintptr_t{0})},
        {"one", sameValue(1)},
        {"a zeroed buffer", sameValue(reinterpret_cast<std::uintptr_t>(zeroed))},
        {"the host's own object", sameValue(reinterpret_cast<std::uintptr_t>(&live))},
        {"destroyed", destroyed},
        {"another kind's",
         {reinterpret_cast<MutualExchange*>(l.udp), reinterpret_cast<MutualEventUdp*>(l.serial),
          reinterpret_cast<MutualEventSerial*>(l.exchange)}},
    };
    for (const auto& row : rows) {
        // The table is built anew for each row, but its static arguments are shared by all of
        // them. The window is a live one, so it gives start and the open calls no reason of their
        // own to fail.
        for (const Call& call : handleCalls(live.window)) {
            // All combinations share this one line, so the text names both the call and the
            // handle. EXPECT lets the remaining combinations run after a failure.
            EXPECT_EQ(call.run(row.handles), MUTUAL_INVALID_ARGUMENT) << call.name << " with a handle " << row.name;
        }
    }
    // The live objects came through every row untouched.
    int open = 1;
    // Only the status counts here, not the value left in open. The last row passed these same
    // handles to the destroy calls of other kinds, and MUTUAL_OK shows that none of those
    // destroyed them.
    EXPECT_EQ(mutual_exchange_is_udp_open(l.exchange, &open), MUTUAL_OK);
    EXPECT_EQ(mutual_event_udp_is_open(l.udp, &open), MUTUAL_OK);
    EXPECT_EQ(mutual_event_serial_is_open(l.serial, &open), MUTUAL_OK);
}

// A handle stays dead when its memory, or its slot, serves a new object.
TEST(CMisuse, AStaleHandleNeverReachesTheObjectMadeAfterIt) {
    // Whether an allocator gives the same memory out again varies from one allocation to the next,
    // so the sequence is repeated to make reuse likely.
    for (int round = 0; round < 50; ++round) {
        MutualExchange* old = nullptr;
        MutualExchange* fresh = nullptr;
        ASSERT_EQ(mutual_kiv_create(&old), MUTUAL_OK);
        ASSERT_EQ(mutual_exchange_destroy(old), MUTUAL_OK);
        ASSERT_EQ(mutual_kiv_create(&fresh), MUTUAL_OK);
        // If the new object had the old handle's value, no later check could tell the two apart,
        // so handle values must differ even when the storage is the same.
        ASSERT_NE(fresh, old) << "round " << round;
        // Made while the new object is alive: a lookup by slot or address alone would find that
        // object and destroy it here.
        ASSERT_EQ(mutual_exchange_destroy(old), MUTUAL_INVALID_ARGUMENT) << "round " << round;
        int started = 1;
        ASSERT_EQ(mutual_exchange_is_started(fresh, &started), MUTUAL_OK) << "the second destroy left it alone";
        ASSERT_EQ(mutual_exchange_destroy(fresh), MUTUAL_OK);
    }
}

// Calls on other threads while the handle is destroyed: each answers as the
// object was at that moment, alive or gone, and the object is freed only
// once no call holds it (the sanitizer stages see any use after free).
TEST(CMisuse, DestroyWhileOtherThreadsCallLeavesThemAStatus) {
    TempDir dir;
    MutualWindow window = nullptr;
    ASSERT_EQ(mutual_window_create(&window), MUTUAL_OK);
    // The moment at which destroy meets a running call differs from round to round, so several
    // rounds cover more interleavings.
    for (int round = 0; round < 20; ++round) {
        MutualExchange* exchange = nullptr;
        ASSERT_EQ(mutual_kiv_create(&exchange), MUTUAL_OK);
        ASSERT_EQ(mutual_exchange_start(exchange, window, kMessage), MUTUAL_OK);
        std::atomic<bool> stop{false};
        std::atomic<int> wrongAnswers{0};
        std::atomic<int> calls{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            // t is captured by value because the loop changes it while the threads start. The rest
            // is captured by reference and stays valid because the threads are joined before the
            // round's scope ends.
            callers.emplace_back([&, t] {
                static const unsigned char frame[] = {10, 0, 0, 0, 0, 0, 0x07, 0, 0, 0};
                while (!stop) {
                    MutualCounters counters{};
                    // Thread 0 reads the counters while threads 1 and 2 send, so destroy meets
                    // both a reading call and a sending one.
                    const int status = t == 0 ? mutual_exchange_get_counters(exchange, &counters, sizeof counters)
                                              : mutual_exchange_send_rsp(exchange, 0, 0, frame, 10);
                    // This is how a caller learns that the handle is dead, and the join after the
                    // destroy relies on it. It comes before the count, so only calls that found
                    // the object alive are counted.
                    if (status == MUTUAL_INVALID_ARGUMENT) break;
                    // A live object may answer MUTUAL_OK or MUTUAL_NOT_STARTED. Anything else is
                    // only counted here and is checked on the main thread after the join.
                    if (status != MUTUAL_OK && status != MUTUAL_NOT_STARTED) ++wrongAnswers;
                    ++calls;
                }
            });
        }
        while (calls < 30) std::this_thread::yield();
        // The callers have had 30 answers between them by now, so the destroy falls among running
        // calls and not before the first. It is an EXPECT because an early return would destroy
        // joinable std::thread objects, which ends the process through std::terminate.
        EXPECT_EQ(mutual_exchange_destroy(exchange), MUTUAL_OK);
        for (std::thread& caller : callers) caller.join();
        stop = true;
        EXPECT_EQ(wrongAnswers, 0);
        EXPECT_EQ(mutual_exchange_destroy(exchange), MUTUAL_INVALID_ARGUMENT);
    }
    // The rounds share this window, so it is destroyed only after the last exchange is gone.
    mutual_window_destroy(window);
}

// Windows: one that does not exist, one destroyed, one of another thread.
TEST(CMisuse, WindowsAnswerForUnknownDestroyedAndForeignHandles) {
    TempDir dir;
    MutualWindow destroyed = nullptr;
    ASSERT_EQ(mutual_window_create(&destroyed), MUTUAL_OK);
    ASSERT_EQ(mutual_window_destroy(destroyed), MUTUAL_OK);
    MutualMessage message{};
    // The cast gives the null entry the type MutualWindow; the list's type is deduced, which needs
    // the same type for each element.
    for (const MutualWindow window :
         {static_cast<MutualWindow>(nullptr), reinterpret_cast<MutualWindow>(std::uintptr_t{0xdeadbeef}), destroyed}) {
        // Destroy answers a bad window as a bad argument, while the calls that post to it, read
        // from it or attach an object to it answer MUTUAL_FAILED. A host that tells the two
        // statuses apart depends on this difference.
        EXPECT_EQ(mutual_window_destroy(window), MUTUAL_INVALID_ARGUMENT);
        EXPECT_EQ(mutual_window_post(window, kMessage, 0, 0), MUTUAL_FAILED);
        EXPECT_EQ(mutual_window_get(window, &message, 0), MUTUAL_FAILED);
        EXPECT_EQ(mutual_window_get(window, &message, -1), MUTUAL_FAILED) << "no wait on a window that is not there";
        MutualMessage several[4];
        // Starts at 9 so that the 0 checked below must have been written by the call, even though
        // the call fails.
        unsigned int taken = 9;
        EXPECT_EQ(mutual_window_get_all(window, several, 4, &taken, -1), MUTUAL_FAILED);
        EXPECT_EQ(taken, 0u);
        MutualExchange* exchange = nullptr;
        MutualEventUdp* udp = nullptr;
        MutualEventSerial* serial = nullptr;
        // New objects for each window, and valid ones, so that a failed start cannot affect the
        // next window's turn.
        ASSERT_EQ(mutual_kiv_create(&exchange), MUTUAL_OK);
        ASSERT_EQ(mutual_event_udp_create(&udp), MUTUAL_OK);
        ASSERT_EQ(mutual_event_serial_create(&serial), MUTUAL_OK);
        EXPECT_EQ(mutual_exchange_start(exchange, window, kMessage), MUTUAL_FAILED);
        // Starts as the opposite of the expected 0. The check then shows that the query wrote its
        // answer and that the failed start left the exchange stopped.
        int started = 1;
        EXPECT_EQ(mutual_exchange_is_started(exchange, &started), MUTUAL_OK);
        EXPECT_EQ(started, 0);
        EXPECT_EQ(mutual_event_udp_open(udp, 0, window, kMessage), MUTUAL_FAILED);
        EXPECT_EQ(mutual_event_serial_open(serial, 1, 9600, window, kMessage), MUTUAL_FAILED);
        mutual_exchange_destroy(exchange);
        mutual_event_udp_destroy(udp);
        mutual_event_serial_destroy(serial);
    }

    // Another thread's window: refused at once, and the message stays for
    // the owner.
    MutualWindow owned = nullptr;
    ASSERT_EQ(mutual_window_create(&owned), MUTUAL_OK);
    ASSERT_EQ(mutual_window_post(owned, kMessage, 7, 8), MUTUAL_OK);
    // Starts as a success, so the first check below passes only if the thread stored a failure.
    int foreignAnswer = MUTUAL_OK;
    // Joining at once makes the thread's write visible before the answer is read, so a plain int
    // is enough. The timeout is 2000 and not -1, so a call that wrongly waited would still have a
    // limit.
    std::thread([&] { foreignAnswer = mutual_window_get(owned, &message, 2000); }).join();
    EXPECT_EQ(foreignAnswer, MUTUAL_FAILED);
    std::thread([&] {
        MutualMessage several[4];
        unsigned int taken = 0;
        foreignAnswer = mutual_window_get_all(owned, several, 4, &taken, 2000);
    }).join();
    EXPECT_EQ(foreignAnswer, MUTUAL_FAILED);
    // The message was posted before both foreign attempts. Getting it here with wParam 7 shows
    // that neither of them took it off the queue.
    ASSERT_EQ(mutual_window_get(owned, &message, kWaitMs), MUTUAL_OK);
    EXPECT_EQ(message.wParam, 7u);
    ASSERT_EQ(mutual_window_destroy(owned), MUTUAL_OK);
    EXPECT_EQ(mutual_window_destroy(owned), MUTUAL_INVALID_ARGUMENT) << "destroyed twice";
}

// Packets given back that the object did not deliver, or gave twice.
TEST(CMisuse, APacketGivenBackTwiceOrNeverDeliveredIsRefused) {
    TempDir dir;
    Live live;
    MutualExchange* exchange = live.handles.exchange;
    const std::uint16_t port = freeUdpPort();
    // The exchange is started before its port is opened, so the window is already set when the
    // datagram arrives.
    ASSERT_EQ(mutual_exchange_start(exchange, live.window, kMessage), MUTUAL_OK);
    ASSERT_EQ(mutual_exchange_open_udp(exchange, port), MUTUAL_OK);
    UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(port, frames::kivFrame(10, 0x07)));
    MutualMessage message{};
    ASSERT_EQ(mutual_window_get(live.window, &message, kWaitMs), MUTUAL_OK);
    // The message carries the packet's address in lParam. The packet belongs to the exchange until
    // it is given back or committed; after that this pointer serves below only as a value to be
    // refused, and is not read through.
    auto* delivered = reinterpret_cast<MutualPacket*>(message.lParam);

    // Readable memory of the right type, so the only thing wrong with it is that no object
    // delivered it. The 0xdeadbeef pointer after it adds the case of an address that must not be
    // read at all.
    MutualPacket onTheStack{};
    EXPECT_EQ(mutual_exchange_recover_packet(exchange, &onTheStack), MUTUAL_INVALID_ARGUMENT);
    EXPECT_EQ(mutual_exchange_recover_packet(exchange, reinterpret_cast<MutualPacket*>(std::uintptr_t{0xdeadbeef})),
              MUTUAL_INVALID_ARGUMENT);
    EXPECT_EQ(mutual_event_serial_recover_packet(live.handles.serial, &onTheStack), MUTUAL_INVALID_ARGUMENT);
    // The past bytes begin right after info, since an unsigned char array needs no padding before
    // it. A copy that ran too far would overwrite past[0] first.
    struct {
        MutualDeliveryInfo info;
        unsigned char past[16];
    } read;
    // Fills both members with 0xEE, so a byte the call did not write can be recognised.
    std::memset(&read, 0xEE, sizeof read);
    EXPECT_EQ(mutual_exchange_get_delivery_info(exchange, delivered, &read.info, SIZE_MAX), MUTUAL_OK)
        << "any size past the struct copies the struct";
    EXPECT_EQ(read.past[0], 0xEE);
    EXPECT_EQ(mutual_exchange_commit_packet(exchange, &onTheStack), MUTUAL_INVALID_ARGUMENT) << "never delivered";
    // This first return succeeds even though packets were refused before it: a refusal does not
    // end the delivery of a packet that is still out.
    EXPECT_EQ(mutual_exchange_recover_packet(exchange, delivered), MUTUAL_OK);
    EXPECT_EQ(mutual_exchange_recover_packet(exchange, delivered), MUTUAL_INVALID_ARGUMENT) << "given back twice";
    EXPECT_EQ(mutual_exchange_commit_packet(exchange, delivered), MUTUAL_INVALID_ARGUMENT) << "committed once given back";
    MutualCounters counters{};
    ASSERT_EQ(mutual_exchange_get_counters(exchange, &counters, sizeof counters), MUTUAL_OK);
    // Three matches the refused recover calls on this exchange: the stack packet, the 0xdeadbeef
    // pointer and the second return of the delivered one. The two refused commits would make it 5,
    // and the serial object's refusal is not in this exchange's count either.
    EXPECT_EQ(counters.packetsRefused, 3u);

    // Committed, then committed or given back again.
    ASSERT_TRUE(peer.sendTo(port, frames::kivFrame(10, 0x08)));
    ASSERT_EQ(mutual_window_get(live.window, &message, kWaitMs), MUTUAL_OK);
    delivered = reinterpret_cast<MutualPacket*>(message.lParam);
    // Commit ends the delivery just as recover does: afterwards neither call accepts the packet. A
    // host therefore makes one of the two calls for a delivery, not both.
    EXPECT_EQ(mutual_exchange_commit_packet(exchange, delivered), MUTUAL_OK);
    EXPECT_EQ(mutual_exchange_commit_packet(exchange, delivered), MUTUAL_INVALID_ARGUMENT) << "committed twice";
    EXPECT_EQ(mutual_exchange_recover_packet(exchange, delivered), MUTUAL_INVALID_ARGUMENT) << "given back once committed";
}

// Arguments past what the call or the system takes.
TEST(CMisuse, ArgumentsPastTheirRangeAreRefused) {
    // 1 << 20 is 1,048,576 characters. The index 5 is accepted in the next two calls, so only the
    // length of the path can be the reason for the refusal.
    const std::string megabyte(1 << 20, 'x');
    EXPECT_EQ(mutual_set_serial_device_path(5, megabyte.c_str()), MUTUAL_INVALID_ARGUMENT);
    EXPECT_EQ(mutual_set_serial_device_path(5, "/dev/ttyUSB0"), MUTUAL_OK);
    // A null path is an accepted value, not a bad argument as the overlong one is.
    EXPECT_EQ(mutual_set_serial_device_path(5, nullptr), MUTUAL_OK);
    // The calls that report a serial id write it to one unsigned char, whose greatest value is
    // 255, so 256 is the first index past it. The path is the one accepted above.
    EXPECT_EQ(mutual_set_serial_device_path(256, "/dev/ttyUSB0"), MUTUAL_INVALID_ARGUMENT);

    // These objects are alive but are neither started nor opened in this test, so the answers
    // below do not depend on a running exchange or an open port.
    Live live;
    MutualCounters counters{};
    // A size of 0 is refused, while a size too large is accepted and cut to the struct.
    EXPECT_EQ(mutual_exchange_get_counters(live.handles.exchange, &counters, 0), MUTUAL_INVALID_ARGUMENT);
    EXPECT_EQ(mutual_exchange_get_counters(live.handles.exchange, &counters, SIZE_MAX), MUTUAL_OK)
        << "the struct is copied, nothing past it";
    MutualDeliveryInfo info{};
    MutualPacket notDelivered{};
    // A packet that was never delivered gives MUTUAL_FAILED here, whereas recover and commit
    // answer MUTUAL_INVALID_ARGUMENT for one. The size is not the cause, as the packet test passes
    // the same SIZE_MAX and succeeds.
    EXPECT_EQ(mutual_exchange_get_delivery_info(live.handles.exchange, &notDelivered, &info, SIZE_MAX), MUTUAL_FAILED);
    const unsigned char frame[] = {2, 0};
    // The frame and the handle are valid, so the negative length alone is refused, and as a bad
    // argument although the port is not open.
    EXPECT_EQ(mutual_event_serial_send(live.handles.serial, frame, -1), MUTUAL_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace mutual::test
