// The C interface: opaque handles over the exported classes, a status code
// for every call, and no exception ever out of it.
#include "mutual/mutual_c.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "mutual/custom_mutual.h"
#include "mutual/event_serial.h"
#include "mutual/event_udp.h"
#include "mutual/kiv_mutual.h"
#include "mutual/message_window.h"
#include "mutual/packet.h"
#include "platform/thread.h"
#include "platform/window.h"

// A delivered CPacket is read by C hosts as a MutualPacket.
static_assert(sizeof(MutualPacket) == sizeof(CPacket), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, retries) == offsetof(CPacket, retries), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, interval) == offsetof(CPacket, interval), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, data) == offsetof(CPacket, data), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, capacity) == offsetof(CPacket, capacity), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, length) == offsetof(CPacket, length), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, port) == offsetof(CPacket, port), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, ip) == offsetof(CPacket, ip), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, reserved) == offsetof(CPacket, reserved), "MutualPacket mirrors CPacket");
static_assert(std::is_same<MutualWindow, HWND>::value, "a MutualWindow is an HWND");

namespace {

// The host's trace callback, called through the engine's hook; changed only
// while the engine's hook is off, so the engine never sees half a change.
struct TraceSlot {
    mutual::platform::Mutex changing;
    MutualTraceCallback callback = nullptr;
    void* context = nullptr;
};

void forwardTrace(void* slot, const MutualTraceEvent* event) {
    auto* trace = static_cast<TraceSlot*>(slot);
    trace->callback(trace->context, event);
}

}  // namespace

// One of the two exchange classes; every call goes to the one that is set.
// The trace slot comes first, so it outlives the engine's threads.
struct MutualExchange {
    TraceSlot trace;
    std::unique_ptr<CKivMutual> kiv;
    std::unique_ptr<CCustomMutual> custom;

    template <typename Call>
    auto apply(Call call) {
        return kiv ? call(*kiv) : call(*custom);
    }
};

struct MutualEventUdp {
    CEventUdp udp;
};

struct MutualEventSerial {
    CEventSerial serial;
};

namespace {

// Runs body, turning any exception into a status.
template <typename Body>
int guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return MUTUAL_NO_MEMORY;
    } catch (...) {
        return MUTUAL_INTERNAL_ERROR;
    }
}

int statusOf(bool succeeded) { return succeeded ? MUTUAL_OK : MUTUAL_FAILED; }

// Answers an exchange call through the object, or MUTUAL_INVALID_ARGUMENT
// for a null handle.
template <typename Call>
int onExchange(MutualExchange* exchange, Call call) noexcept {
    if (exchange == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] { return exchange->apply(call); });
}

// Writes a query's answer through out.
template <typename Object, typename Value, typename Query>
int query(Object* object, Value* out, Query ask) noexcept {
    if (object == nullptr || out == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        *out = static_cast<Value>(ask(*object));
        return MUTUAL_OK;
    });
}

template <typename Handle, typename Make>
int create(Handle** out, Make make) noexcept {
    if (out == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        *out = make();
        return MUTUAL_OK;
    });
}

// A MutualSendResult as a status.
int statusOfSend(int result) {
    switch (result) {
        case MUTUAL_SEND_TAKEN:
            return MUTUAL_OK;
        case MUTUAL_SEND_NOT_STARTED:
            return MUTUAL_NOT_STARTED;
        case MUTUAL_SEND_TOO_LONG:
        case MUTUAL_SEND_NULL_DATA:
            return MUTUAL_INVALID_ARGUMENT;
        case MUTUAL_SEND_NO_MEMORY:
            return MUTUAL_NO_MEMORY;
        case MUTUAL_SEND_PEERS_BUSY:
        case MUTUAL_SEND_QUEUE_FULL:
            return MUTUAL_BUSY;
        default:
            return MUTUAL_INTERNAL_ERROR;
    }
}

constexpr unsigned int kHighestComNumber = 255;

}  // namespace

extern "C" {

// ---- Message windows ----

int MUTUAL_CALL mutual_window_create(MutualWindow* window) {
    if (window == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        HWND made = mutual::createMessageWindow();
        if (made == nullptr) return MUTUAL_FAILED;
        *window = made;
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_window_destroy(MutualWindow window) {
    return guarded([&] {
        mutual::destroyMessageWindow(window);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_window_post(MutualWindow window, unsigned int message, uintptr_t wParam, intptr_t lParam) {
    return guarded([&] {
        return statusOf(mutual::postMessage(window, message, static_cast<WPARAM>(wParam),
                                            static_cast<LPARAM>(lParam)));
    });
}

int MUTUAL_CALL mutual_window_get(MutualWindow window, MutualMessage* message, int timeoutMs) {
    if (message == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        mutual::Message taken{};
        if (!mutual::getMessage(window, &taken, timeoutMs)) {
            // A window that still exists simply had nothing in time.
            return mutual::platform::windowExists(window) && timeoutMs >= 0 ? MUTUAL_TIMEOUT : MUTUAL_FAILED;
        }
        message->message = taken.message;
        message->wParam = static_cast<uintptr_t>(taken.wParam);
        message->lParam = static_cast<intptr_t>(taken.lParam);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_set_serial_device_path(unsigned int comNumber, const char* path) {
    return guarded([&] { return mutual::setSerialDevicePath(comNumber, path) ? MUTUAL_OK : MUTUAL_INVALID_ARGUMENT; });
}

// ---- Helpers ----

int MUTUAL_CALL mutual_get_local_ip(uint32_t* ip) {
    if (ip == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        const unsigned long address = CKivMutual::getLocalIP();
        if (address == 0) return MUTUAL_FAILED;
        *ip = static_cast<uint32_t>(address);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_kiv_checksum(const unsigned char* frame, unsigned char* checksum) {
    if (frame == nullptr || checksum == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        *checksum = CKivMutual::calculateChecksum(const_cast<unsigned char*>(frame));
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_custom_checksum(const unsigned char* frame, unsigned char* checksum) {
    if (frame == nullptr || checksum == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        *checksum = CCustomMutual::calculateChecksum(const_cast<unsigned char*>(frame));
        return MUTUAL_OK;
    });
}

// ---- Exchange objects ----

int MUTUAL_CALL mutual_kiv_create(MutualExchange** exchange) {
    return create(exchange, [] {
        auto made = std::make_unique<MutualExchange>();
        made->kiv = std::make_unique<CKivMutual>();
        return made.release();
    });
}

int MUTUAL_CALL mutual_custom_create(unsigned char protocolType, MutualExchange** exchange) {
    return create(exchange, [protocolType] {
        auto made = std::make_unique<MutualExchange>();
        made->custom = std::make_unique<CCustomMutual>(protocolType);
        return made.release();
    });
}

int MUTUAL_CALL mutual_exchange_destroy(MutualExchange* exchange) {
    return guarded([&] {
        delete exchange;
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_start(MutualExchange* exchange, MutualWindow window, unsigned int message) {
    return onExchange(exchange, [&](auto& object) { return statusOf(object.start(window, message)); });
}

int MUTUAL_CALL mutual_exchange_close(MutualExchange* exchange) {
    return onExchange(exchange, [](auto& object) {
        object.close();
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_is_started(MutualExchange* exchange, int* started) {
    return query(exchange, started, [](MutualExchange& object) {
        return object.apply([](auto& engine) { return engine.isStart(); });
    });
}

int MUTUAL_CALL mutual_exchange_open_udp(MutualExchange* exchange, unsigned short port) {
    return onExchange(exchange, [&](auto& object) { return statusOf(object.openUdp(port)); });
}

int MUTUAL_CALL mutual_exchange_close_udp(MutualExchange* exchange) {
    return onExchange(exchange, [](auto& object) { return object.closeUdp() ? MUTUAL_OK : MUTUAL_NOT_OPEN; });
}

int MUTUAL_CALL mutual_exchange_is_udp_open(MutualExchange* exchange, int* open) {
    return query(exchange, open, [](MutualExchange& object) {
        return object.apply([](auto& engine) { return engine.isOpenUdp(); });
    });
}

int MUTUAL_CALL mutual_exchange_open_serial(MutualExchange* exchange, unsigned int comNumber, unsigned int baudRate) {
    if (comNumber < 1 || comNumber > kHighestComNumber) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) { return statusOf(object.openSerial(comNumber, baudRate)); });
}

int MUTUAL_CALL mutual_exchange_close_serial(MutualExchange* exchange) {
    return onExchange(exchange, [](auto& object) { return object.closeSerial() ? MUTUAL_OK : MUTUAL_NOT_OPEN; });
}

int MUTUAL_CALL mutual_exchange_is_serial_open(MutualExchange* exchange, int* open) {
    return query(exchange, open, [](MutualExchange& object) {
        return object.apply([](auto& engine) { return engine.isOpenSerial(); });
    });
}

int MUTUAL_CALL mutual_exchange_get_serial_id(MutualExchange* exchange, unsigned char* comNumber) {
    return query(exchange, comNumber, [](MutualExchange& object) {
        return object.apply([](auto& engine) { return engine.getSerialId(); });
    });
}

int MUTUAL_CALL mutual_exchange_get_protocol_type(MutualExchange* exchange, unsigned char* protocolType) {
    if (exchange != nullptr && exchange->kiv) return MUTUAL_NOT_SUPPORTED;
    return query(exchange, protocolType, [](MutualExchange& object) { return object.custom->getProtocolType(); });
}

int MUTUAL_CALL mutual_exchange_send_req(MutualExchange* exchange, uint32_t ip, uint16_t port,
                                         const unsigned char* data, uint16_t length, uint8_t retries,
                                         uint8_t interval) {
    return mutual_exchange_send_request(exchange, ip, port, data, length, retries, interval, nullptr);
}

int MUTUAL_CALL mutual_exchange_send_rsp(MutualExchange* exchange, uint32_t ip, uint16_t port,
                                         const unsigned char* data, uint16_t length) {
    return onExchange(exchange, [&](auto& object) {
        return statusOfSend(object.sendResponse(ip, port, data, length));
    });
}

int MUTUAL_CALL mutual_exchange_send_request(MutualExchange* exchange, uint32_t ip, uint16_t port,
                                             const unsigned char* data, uint16_t length, uint8_t retries,
                                             uint8_t interval, uint32_t* requestId) {
    return onExchange(exchange, [&](auto& object) {
        std::uint32_t number = 0;
        const int status = statusOfSend(object.sendRequest(ip, port, data, length, retries, interval, &number));
        if (requestId != nullptr) *requestId = number;
        return status;
    });
}

int MUTUAL_CALL mutual_exchange_recover_packet(MutualExchange* exchange, MutualPacket* packet) {
    if (packet == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        object.recoverPacket(reinterpret_cast<CPacket*>(packet));
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_get_delivery_info(MutualExchange* exchange, const MutualPacket* packet,
                                                  MutualDeliveryInfo* info, size_t size) {
    if (packet == nullptr || info == nullptr || size == 0) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        MutualDeliveryInfo known{};
        if (!object.getDeliveryInfo(reinterpret_cast<const CPacket*>(packet), &known)) return MUTUAL_FAILED;
        const size_t copied = size < sizeof known ? size : sizeof known;
        std::memcpy(info, &known, copied);
        if (size > copied) std::memset(reinterpret_cast<unsigned char*>(info) + copied, 0, size - copied);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_set_queue_limit(MutualExchange* exchange, size_t requestsPerPeer) {
    return onExchange(exchange, [&](auto& object) {
        object.setQueueLimit(requestsPerPeer);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_set_ack_on_commit(MutualExchange* exchange, int on) {
    return onExchange(exchange, [&](auto& object) {
        object.setAckOnCommit(on != 0);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_commit_packet(MutualExchange* exchange, MutualPacket* packet) {
    if (packet == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        return statusOf(object.commitPacket(reinterpret_cast<CPacket*>(packet)));
    });
}

int MUTUAL_CALL mutual_exchange_get_counters(MutualExchange* exchange, MutualCounters* counters, size_t size) {
    if (counters == nullptr || size == 0) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        const MutualCounters now = object.getCounters();
        const size_t known = size < sizeof now ? size : sizeof now;
        std::memcpy(counters, &now, known);
        // Fields of a newer host's struct that this library does not count.
        if (size > known) std::memset(reinterpret_cast<unsigned char*>(counters) + known, 0, size - known);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_set_trace_hook(MutualExchange* exchange, MutualTraceCallback callback,
                                               void* context) {
    if (exchange == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        TraceSlot& slot = exchange->trace;
        std::lock_guard<mutual::platform::Mutex> changing(slot.changing);
        // Off first: once it returns, the engine is in no call of the old callback.
        exchange->apply([](auto& object) { object.setTraceHook(nullptr, nullptr); });
        slot.callback = callback;
        slot.context = context;
        if (callback != nullptr) {
            exchange->apply([&](auto& object) { object.setTraceHook(forwardTrace, &slot); });
        }
        return MUTUAL_OK;
    });
}

// ---- Raw UDP port ----

int MUTUAL_CALL mutual_event_udp_create(MutualEventUdp** udp) {
    return create(udp, [] { return new MutualEventUdp(); });
}

int MUTUAL_CALL mutual_event_udp_destroy(MutualEventUdp* udp) {
    return guarded([&] {
        delete udp;
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_udp_open(MutualEventUdp* udp, unsigned short port, MutualWindow window,
                                      unsigned int message) {
    if (udp == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] { return statusOf(udp->udp.start(port, window, message)); });
}

int MUTUAL_CALL mutual_event_udp_close(MutualEventUdp* udp) {
    if (udp == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        if (!udp->udp.isStart()) return MUTUAL_NOT_OPEN;
        udp->udp.close();
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_udp_is_open(MutualEventUdp* udp, int* open) {
    return query(udp, open, [](MutualEventUdp& object) { return object.udp.isStart(); });
}

int MUTUAL_CALL mutual_event_udp_get_socket(MutualEventUdp* udp, unsigned int* socket) {
    if (udp == nullptr || socket == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        if (!udp->udp.isStart()) return MUTUAL_NOT_OPEN;
        *socket = udp->udp.getSocket();
        return MUTUAL_OK;
    });
}

// ---- Raw COM port ----

int MUTUAL_CALL mutual_event_serial_create(MutualEventSerial** serial) {
    return create(serial, [] { return new MutualEventSerial(); });
}

int MUTUAL_CALL mutual_event_serial_destroy(MutualEventSerial* serial) {
    return guarded([&] {
        delete serial;
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_serial_open(MutualEventSerial* serial, unsigned char comNumber, unsigned int baudRate,
                                         MutualWindow window, unsigned int message) {
    if (serial == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] { return statusOf(serial->serial.open(comNumber, baudRate, window, message)); });
}

int MUTUAL_CALL mutual_event_serial_close(MutualEventSerial* serial) {
    if (serial == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        if (!serial->serial.isOpen()) return MUTUAL_NOT_OPEN;
        serial->serial.close();
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_serial_is_open(MutualEventSerial* serial, int* open) {
    return query(serial, open, [](MutualEventSerial& object) { return object.serial.isOpen(); });
}

int MUTUAL_CALL mutual_event_serial_send(MutualEventSerial* serial, const unsigned char* data, int length) {
    if (serial == nullptr || length < 0 || (data == nullptr && length != 0)) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        if (!serial->serial.isOpen()) return MUTUAL_NOT_OPEN;
        serial->serial.send(const_cast<unsigned char*>(data), length);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_serial_get_serial_id(MutualEventSerial* serial, unsigned char* comNumber) {
    return query(serial, comNumber, [](MutualEventSerial& object) { return object.serial.getSerialId(); });
}

int MUTUAL_CALL mutual_event_serial_recover_packet(MutualEventSerial* serial, MutualPacket* packet) {
    if (serial == nullptr || packet == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        serial->serial.recoverPacket(reinterpret_cast<CPacket*>(packet));
        return MUTUAL_OK;
    });
}

}  // extern "C"
