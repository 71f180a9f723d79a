// The C interface: opaque handles over the exported classes, a status code
// for every call, and no exception ever out of it.
#include "mutual/mutual_c.h"

#include <algorithm>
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
#include "api/handle_registry.h"
#include "platform/thread.h"
#include "platform/window.h"

// A delivered CPacket is read by C hosts as a MutualPacket.
static_assert(sizeof(MutualPacket) == sizeof(CPacket), "MutualPacket mirrors CPacket");
// Equal sizes alone would let two fields of the same width trade places unnoticed. The packet
// calls below reinterpret_cast between the two types, so each field must also sit at the same
// offset, and a mismatch stops the build here.
static_assert(offsetof(MutualPacket, retries) == offsetof(CPacket, retries), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, interval) == offsetof(CPacket, interval), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, data) == offsetof(CPacket, data), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, capacity) == offsetof(CPacket, capacity), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, length) == offsetof(CPacket, length), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, port) == offsetof(CPacket, port), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, ip) == offsetof(CPacket, ip), "MutualPacket mirrors CPacket");
static_assert(offsetof(MutualPacket, reserved) == offsetof(CPacket, reserved), "MutualPacket mirrors CPacket");
// Window handles are passed on to the HWND functions below without any cast, which relies on this
// identity.
static_assert(std::is_same<MutualWindow, HWND>::value, "a MutualWindow is an HWND");

namespace {

// The host's trace callback, called through the engine's hook; changed only
// while the engine's hook is off, so the engine never sees half a change.
struct TraceSlot {
    // Held through the whole sequence of hook off, fields changed, hook on, so two threads setting
    // a callback cannot interleave their steps. forwardTrace does not take it and relies on the
    // hook being off while the fields change.
    mutual::platform::Mutex changing;
    // Null means that the host wants no trace; the engine's hook is then left off.
    MutualTraceCallback callback = nullptr;
    void* context = nullptr;
};

// The slot argument is the TraceSlot address given to setTraceHook together with this function.
// The callback is called without a null test because the hook is installed only for a callback
// that is not null.
void forwardTrace(void* slot, const MutualTraceEvent* event) {
    auto* trace = static_cast<TraceSlot*>(slot);
    trace->callback(trace->context, event);
}

// One of the two exchange classes; every call goes to the one that is set.
// The trace slot comes first, so it outlives the engine's threads.
struct ExchangeObject {
    TraceSlot trace;
    // Each create function sets exactly one of these two pointers before the object is filed, and
    // neither is changed here afterwards. That is why apply tests kiv alone and takes custom for
    // granted when kiv is null.
    std::unique_ptr<CKivMutual> kiv;
    std::unique_ptr<CCustomMutual> custom;

    // The call is compiled for both classes, so it has to be a generic lambda whose body is valid
    // for CKivMutual and for CCustomMutual, with results that the conditional operator can bring
    // to one type.
    template <typename Call>
    auto apply(Call call) {
        return kiv ? call(*kiv) : call(*custom);
    }
};

struct EventUdpObject {
    CEventUdp udp;
};

struct EventSerialObject {
    CEventSerial serial;
};

using mutual::api::HandleKind;
using mutual::api::HandleRegistry;

// What each handle type names in the registry.
template <typename Handle> struct Named;
// The primary template is declared without a body, so using a handle type that has no
// specialization fails to compile. Object and kind must stay in step: the registry checks the
// kind, and the void pointer it returns is then cast to Object on the strength of that check.
template <> struct Named<MutualExchange> {
    using Object = ExchangeObject;
    static constexpr HandleKind kind = HandleKind::Exchange;
};
template <> struct Named<MutualEventUdp> {
    using Object = EventUdpObject;
    static constexpr HandleKind kind = HandleKind::EventUdp;
};
template <> struct Named<MutualEventSerial> {
    using Object = EventSerialObject;
    static constexpr HandleKind kind = HandleKind::EventSerial;
};

// Runs body, turning any exception into a status.
template <typename Body>
int guarded(Body body) noexcept {
    // Exceptions must not travel into a C host, and since the function is noexcept, one that got
    // past these handlers would end the process. The bad_alloc handler has to stand before the
    // catch-all, which must come last.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return MUTUAL_NO_MEMORY;
    } catch (...) {
        return MUTUAL_INTERNAL_ERROR;
    }
}

// For calls that report nothing beyond success or failure, so the host learns that the call failed
// but not why.
int statusOf(bool succeeded) { return succeeded ? MUTUAL_OK : MUTUAL_FAILED; }

// Runs call on the live object a handle names, held for the call's length;
// MUTUAL_INVALID_ARGUMENT for any handle that names none (null, garbage,
// destroyed, of another kind). Every call on a handle goes through here first.
template <typename Handle, typename Call>
int onObject(Handle* handle, Call call) noexcept {
    // Null is answered here without consulting the registry.
    if (handle == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        // The handle is treated as a number to look up and is not dereferenced, which is how a
        // garbage value can be refused instead of followed. The lease is a local that lives until
        // the call has returned, so destroy cannot free the object underneath it.
        HandleRegistry::Lease lease =
            HandleRegistry::instance().find(reinterpret_cast<std::uintptr_t>(handle), Named<Handle>::kind);
        // Both returns are cast to int because a lambda without a declared return type must deduce
        // the same type from each, and an enumerator beside an int would not compile.
        if (!lease) return static_cast<int>(MUTUAL_INVALID_ARGUMENT);
        // The cast from void* is valid because create filed a pointer of exactly this Object type
        // under the same kind.
        return static_cast<int>(call(*static_cast<typename Named<Handle>::Object*>(lease.get())));
    });
}

// Answers an exchange call through the Kiv or custom object.
template <typename Call>
int onExchange(MutualExchange* exchange, Call call) noexcept {
    // Two steps: onObject finds and holds the ExchangeObject, then apply picks the class inside
    // it. Calls that need the ExchangeObject itself, such as setting the trace hook, use onObject
    // directly.
    return onObject(exchange, [&](ExchangeObject& object) { return object.apply(call); });
}

// Writes a query's answer through out.
template <typename Handle, typename Value, typename Query>
int query(Handle* handle, Value* out, Query ask) noexcept {
    // Checked before the handle is looked up. When the handle turns out to be invalid, the value
    // behind out is left as it was.
    if (out == nullptr) return MUTUAL_INVALID_ARGUMENT;
    // The answer is converted to the type out points to, so a bool query written through an int
    // pointer gives 0 or 1.
    return onObject(handle, [&](auto& object) {
        *out = static_cast<Value>(ask(object));
        return MUTUAL_OK;
    });
}

// Files a new object and writes its handle through out.
template <typename Handle, typename Make>
int create(Handle** out, Make make) noexcept {
    if (out == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        // The object is built completely before it is filed. If make throws, nothing has been
        // registered, out is untouched, and guarded turns the exception into a status.
        std::unique_ptr<typename Named<Handle>::Object> made = make();
        // Ownership passes in a fixed order: made keeps the object while add runs, so an exception
        // from add still frees it. Releasing before the add would leak the object in that case.
        const std::uintptr_t handle = HandleRegistry::instance().add(Named<Handle>::kind, made.get());
        // From here on the registry entry is the way back to the object, and destroy is what
        // deletes it.
        made.release();
        *out = reinterpret_cast<Handle*>(handle);
        return MUTUAL_OK;
    });
}

// Takes the object out of the registry, once no call holds it, and frees it.
// Null is accepted, as free accepts it.
template <typename Handle>
int destroy(Handle* handle) noexcept {
    if (handle == nullptr) return MUTUAL_OK;
    return guarded([&] {
        // Taking the entry out and obtaining the pointer are one step, so a second destroy of the
        // same handle gets null and is answered as an invalid argument instead of deleting twice.
        void* removed = HandleRegistry::instance().remove(reinterpret_cast<std::uintptr_t>(handle), Named<Handle>::kind);
        if (removed == nullptr) return MUTUAL_INVALID_ARGUMENT;
        // The cast back to the real type is needed for the destructor to run. For an exchange, the
        // members then go in reverse order of declaration: the façade with its engine first, the
        // trace slot last.
        delete static_cast<typename Named<Handle>::Object*>(removed);
        return MUTUAL_OK;
    });
}

// A MutualSendResult as a status.
int statusOfSend(int result) {
    // Several results share one status: a message that is too long and null data both count as the
    // caller's mistake, while busy peers and a full queue both become MUTUAL_BUSY. A result that
    // is not listed becomes MUTUAL_INTERNAL_ERROR rather than passing for success.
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

// The top of the accepted COM range, 1 to 255. It also fits the unsigned char in which the serial
// id is reported back.
constexpr unsigned int kHighestComNumber = 255;

}  // namespace

extern "C" {

// ---- Message windows ----

int MUTUAL_CALL mutual_window_create(MutualWindow* window) {
    if (window == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return guarded([&] {
        HWND made = mutual::createMessageWindow();
        // The host's variable is written after this test, so a failed create leaves it unchanged.
        if (made == nullptr) return MUTUAL_FAILED;
        *window = made;
        return MUTUAL_OK;
    });
}

// There is no separate null test: whatever destroyMessageWindow declines is reported as an invalid
// argument.
int MUTUAL_CALL mutual_window_destroy(MutualWindow window) {
    return guarded([&] { return mutual::destroyMessageWindow(window) ? MUTUAL_OK : MUTUAL_INVALID_ARGUMENT; });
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
        // Another thread's window is refused before anything is taken.
        if (!mutual::platform::windowOwnedByCallingThread(window)) return MUTUAL_FAILED;
        mutual::Message taken{};
        // A false result can mean that time ran out or that the window is gone, so the window is
        // checked again to tell the two apart. With timeoutMs 50 and nothing posted, a window that
        // still exists gives MUTUAL_TIMEOUT; with timeoutMs -1 a false result is MUTUAL_FAILED,
        // since a negative timeout is not reported as expiring.
        if (!mutual::getMessage(window, &taken, timeoutMs)) {
            // A window that still exists simply had nothing in time.
            return mutual::platform::windowExists(window) && timeoutMs >= 0 ? MUTUAL_TIMEOUT : MUTUAL_FAILED;
        }
        // Copied field by field because the host's struct and the internal one are separate types.
        // The host's struct is filled only when a message was taken.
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
        // Zero stands for no address found and is turned into a status, leaving the host's
        // variable as it was.
        if (address == 0) return MUTUAL_FAILED;
        *ip = static_cast<uint32_t>(address);
        return MUTUAL_OK;
    });
}

// No length is passed, so the host must supply a complete frame. The const_cast inside is there
// because calculateChecksum takes a pointer to non-const.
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
        auto made = std::make_unique<ExchangeObject>();
        // If this allocation throws, the ExchangeObject made before it is freed by its own
        // unique_ptr, and the host gets MUTUAL_NO_MEMORY for a bad_alloc.
        made->kiv = std::make_unique<CKivMutual>();
        return made;
    });
}

int MUTUAL_CALL mutual_custom_create(unsigned char protocolType, MutualExchange** exchange) {
    return create(exchange, [protocolType] {
        auto made = std::make_unique<ExchangeObject>();
        // Setting custom and leaving kiv null is what makes apply choose this class for the
        // object's whole life.
        made->custom = std::make_unique<CCustomMutual>(protocolType);
        return made;
    });
}

int MUTUAL_CALL mutual_exchange_destroy(MutualExchange* exchange) { return destroy(exchange); }

int MUTUAL_CALL mutual_exchange_start(MutualExchange* exchange, MutualWindow window, unsigned int message) {
    // The window is tested inside the call, so an invalid handle is reported before a missing
    // window: a bad handle gives MUTUAL_INVALID_ARGUMENT, a bad window with a good handle
    // MUTUAL_FAILED.
    return onExchange(exchange, [&](auto& object) {
        // Every delivery to a window that does not exist would be refused.
        if (!mutual::platform::windowExists(window)) return static_cast<int>(MUTUAL_FAILED);
        return statusOf(object.start(window, message));
    });
}

int MUTUAL_CALL mutual_exchange_close(MutualExchange* exchange) {
    return onExchange(exchange, [](auto& object) {
        object.close();
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_is_started(MutualExchange* exchange, int* started) {
    return query(exchange, started, [](ExchangeObject& object) {
        return object.apply([](auto& engine) { return engine.isStart(); });
    });
}

int MUTUAL_CALL mutual_exchange_open_udp(MutualExchange* exchange, unsigned short port) {
    return onExchange(exchange, [&](auto& object) { return statusOf(object.openUdp(port)); });
}

int MUTUAL_CALL mutual_exchange_close_udp(MutualExchange* exchange) {
    // A false from closeUdp is reported as MUTUAL_NOT_OPEN, so a host can tell an idle close from
    // a bad handle.
    return onExchange(exchange, [](auto& object) { return object.closeUdp() ? MUTUAL_OK : MUTUAL_NOT_OPEN; });
}

int MUTUAL_CALL mutual_exchange_is_udp_open(MutualExchange* exchange, int* open) {
    return query(exchange, open, [](ExchangeObject& object) {
        return object.apply([](auto& engine) { return engine.isOpenUdp(); });
    });
}

int MUTUAL_CALL mutual_exchange_open_serial(MutualExchange* exchange, unsigned int comNumber, unsigned int baudRate) {
    // Refused before the handle is looked at: 0 and 256 are invalid arguments, 1 and 255 go on to
    // openSerial.
    if (comNumber < 1 || comNumber > kHighestComNumber) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) { return statusOf(object.openSerial(comNumber, baudRate)); });
}

int MUTUAL_CALL mutual_exchange_close_serial(MutualExchange* exchange) {
    return onExchange(exchange, [](auto& object) { return object.closeSerial() ? MUTUAL_OK : MUTUAL_NOT_OPEN; });
}

int MUTUAL_CALL mutual_exchange_is_serial_open(MutualExchange* exchange, int* open) {
    return query(exchange, open, [](ExchangeObject& object) {
        return object.apply([](auto& engine) { return engine.isOpenSerial(); });
    });
}

int MUTUAL_CALL mutual_exchange_get_serial_id(MutualExchange* exchange, unsigned char* comNumber) {
    return query(exchange, comNumber, [](ExchangeObject& object) {
        return object.apply([](auto& engine) { return engine.getSerialId(); });
    });
}

int MUTUAL_CALL mutual_exchange_get_protocol_type(MutualExchange* exchange, unsigned char* protocolType) {
    if (protocolType == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return onObject(exchange, [&](ExchangeObject& object) {
        // This call goes through onObject because CKivMutual is given no getProtocolType here; a
        // generic call through apply would have to compile for both classes. The output stays
        // unwritten for a Kiv exchange.
        if (object.kiv) return MUTUAL_NOT_SUPPORTED;
        *protocolType = object.custom->getProtocolType();
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_send_req(MutualExchange* exchange, uint32_t ip, uint16_t port,
                                         const unsigned char* data, uint16_t length, uint8_t retries,
                                         uint8_t interval) {
    // The plain send is the numbered send with a null requestId, so both report the same statuses.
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
        // Starts at 0 so that the host reads a defined value when sendRequest stores no number. It
        // is written out whatever the send's status, but not when the handle itself is refused.
        std::uint32_t number = 0;
        const int status = statusOfSend(object.sendRequest(ip, port, data, length, retries, interval, &number));
        if (requestId != nullptr) *requestId = number;
        return status;
    });
}

int MUTUAL_CALL mutual_exchange_recover_packet(MutualExchange* exchange, MutualPacket* packet) {
    if (packet == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        // Given back twice, never delivered, or not a packet at all: refused
        // without being touched.
        return object.givePacketBack(reinterpret_cast<CPacket*>(packet)) ? MUTUAL_OK : MUTUAL_INVALID_ARGUMENT;
    });
}

int MUTUAL_CALL mutual_exchange_get_delivery_info(MutualExchange* exchange, const MutualPacket* packet,
                                                  MutualDeliveryInfo* info, size_t size) {
    if (packet == nullptr || info == nullptr || size == 0) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        MutualDeliveryInfo known{};
        // A packet the exchange has no delivery information for gives MUTUAL_FAILED, and info is
        // not touched. Null pointers and a zero size were already refused as invalid arguments.
        if (!object.getDeliveryInfo(reinterpret_cast<const CPacket*>(packet), &known)) return MUTUAL_FAILED;
        // As the counters: at most the struct, whatever size says.
        std::memcpy(info, &known, size < sizeof known ? size : sizeof known);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_set_queue_limit(MutualExchange* exchange, size_t requestsPerPeer) {
    return onExchange(exchange, [&](auto& object) {
        object.setQueueLimit(requestsPerPeer);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_set_receive_workers(MutualExchange* exchange, unsigned int count) {
    return onExchange(exchange, [&](auto& object) {
        // MUTUAL_WORKERS_STARTED becomes MUTUAL_BUSY: the count is refused on an exchange that has
        // started, so it has to be chosen before the start.
        switch (object.setReceiveWorkers(count)) {
            case MUTUAL_WORKERS_SET: return MUTUAL_OK;
            case MUTUAL_WORKERS_INVALID: return MUTUAL_INVALID_ARGUMENT;
            case MUTUAL_WORKERS_NOT_SUPPORTED: return MUTUAL_NOT_SUPPORTED;
            case MUTUAL_WORKERS_STARTED: return MUTUAL_BUSY;
            case MUTUAL_WORKERS_NO_MEMORY: return MUTUAL_NO_MEMORY;
            default: return MUTUAL_INTERNAL_ERROR;
        }
    });
}

int MUTUAL_CALL mutual_exchange_set_ack_on_commit(MutualExchange* exchange, int on) {
    return onExchange(exchange, [&](auto& object) {
        // Any nonzero value turns it on, so 2 means the same as 1.
        object.setAckOnCommit(on != 0);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_commit_packet(MutualExchange* exchange, MutualPacket* packet) {
    if (packet == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        // Refused, as recover_packet refuses it: a packet this object does not
        // hold as a delivery (given back already, never delivered, a request).
        return object.commitPacket(reinterpret_cast<CPacket*>(packet)) ? MUTUAL_OK : MUTUAL_INVALID_ARGUMENT;
    });
}

int MUTUAL_CALL mutual_exchange_get_counters(MutualExchange* exchange, MutualCounters* counters, size_t size) {
    if (counters == nullptr || size == 0) return MUTUAL_INVALID_ARGUMENT;
    return onExchange(exchange, [&](auto& object) {
        // The counters are taken into a local first and then copied by bytes, so an older host
        // that passes a smaller size receives just the leading part that its struct has room for.
        const MutualCounters now = object.getCounters();
        // A newer host's fields past the struct are left as the host set them.
        std::memcpy(counters, &now, size < sizeof now ? size : sizeof now);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_exchange_set_trace_hook(MutualExchange* exchange, MutualTraceCallback callback,
                                               void* context) {
    // Uses onObject because the trace slot belongs to the ExchangeObject and not to the façade
    // that apply hands out.
    return onObject(exchange, [&](ExchangeObject& object) {
        TraceSlot& slot = object.trace;
        std::lock_guard<mutual::platform::Mutex> changing(slot.changing);
        // Off first: once it returns, the engine is in no call of the old callback.
        object.apply([](auto& engine) { engine.setTraceHook(nullptr, nullptr); });
        // Both fields change while the hook is off, so the new callback is not called with the old
        // context.
        slot.callback = callback;
        slot.context = context;
        // A null callback ends here with the hook still off, which is how a host removes its
        // callback.
        if (callback != nullptr) {
            // The engine keeps the slot's address. It stays valid because the ExchangeObject lives
            // on the heap at a fixed place until destroy deletes it, façade before slot.
            object.apply([&](auto& engine) { engine.setTraceHook(forwardTrace, &slot); });
        }
        return MUTUAL_OK;
    });
}

// ---- Raw UDP port ----

int MUTUAL_CALL mutual_event_udp_create(MutualEventUdp** udp) {
    return create(udp, [] { return std::make_unique<EventUdpObject>(); });
}

int MUTUAL_CALL mutual_event_udp_destroy(MutualEventUdp* udp) { return destroy(udp); }

int MUTUAL_CALL mutual_event_udp_open(MutualEventUdp* udp, unsigned short port, MutualWindow window,
                                      unsigned int message) {
    return onObject(udp, [&](EventUdpObject& object) {
        if (!mutual::platform::windowExists(window)) return static_cast<int>(MUTUAL_FAILED);
        return statusOf(object.udp.start(port, window, message));
    });
}

int MUTUAL_CALL mutual_event_udp_close(MutualEventUdp* udp) {
    return onObject(udp, [](EventUdpObject& object) {
        // Asked before closing because no result is taken from close, so this is the one point
        // where a port that is not open can be reported.
        if (!object.udp.isStart()) return MUTUAL_NOT_OPEN;
        object.udp.close();
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_udp_is_open(MutualEventUdp* udp, int* open) {
    return query(udp, open, [](EventUdpObject& object) { return object.udp.isStart(); });
}

int MUTUAL_CALL mutual_event_udp_get_socket(MutualEventUdp* udp, unsigned int* socket) {
    if (socket == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return onObject(udp, [&](EventUdpObject& object) {
        if (!object.udp.isStart()) return MUTUAL_NOT_OPEN;
        *socket = object.udp.getSocket();
        return MUTUAL_OK;
    });
}

// ---- Raw COM port ----

int MUTUAL_CALL mutual_event_serial_create(MutualEventSerial** serial) {
    return create(serial, [] { return std::make_unique<EventSerialObject>(); });
}

int MUTUAL_CALL mutual_event_serial_destroy(MutualEventSerial* serial) { return destroy(serial); }

int MUTUAL_CALL mutual_event_serial_open(MutualEventSerial* serial, unsigned char comNumber, unsigned int baudRate,
                                         MutualWindow window, unsigned int message) {
    // The COM number is an unsigned char, so it cannot exceed 255. Unlike the exchange's open
    // there is no range test, and 0 is passed on for open to accept or decline.
    return onObject(serial, [&](EventSerialObject& object) {
        if (!mutual::platform::windowExists(window)) return static_cast<int>(MUTUAL_FAILED);
        return statusOf(object.serial.open(comNumber, baudRate, window, message));
    });
}

int MUTUAL_CALL mutual_event_serial_close(MutualEventSerial* serial) {
    return onObject(serial, [](EventSerialObject& object) {
        if (!object.serial.isOpen()) return MUTUAL_NOT_OPEN;
        object.serial.close();
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_serial_is_open(MutualEventSerial* serial, int* open) {
    return query(serial, open, [](EventSerialObject& object) { return object.serial.isOpen(); });
}

int MUTUAL_CALL mutual_event_serial_send(MutualEventSerial* serial, const unsigned char* data, int length) {
    // Null data is accepted only with length 0: null with 0 goes on to the port, while null with
    // 5, or a good pointer with -1, is refused before the handle is looked up.
    if (length < 0 || (data == nullptr && length != 0)) return MUTUAL_INVALID_ARGUMENT;
    return onObject(serial, [&](EventSerialObject& object) {
        if (!object.serial.isOpen()) return MUTUAL_NOT_OPEN;
        // MUTUAL_OK means that the bytes were handed to an open port. No result is taken from
        // send, so the status says nothing of their transmission.
        object.serial.send(const_cast<unsigned char*>(data), length);
        return MUTUAL_OK;
    });
}

int MUTUAL_CALL mutual_event_serial_get_serial_id(MutualEventSerial* serial, unsigned char* comNumber) {
    return query(serial, comNumber, [](EventSerialObject& object) { return object.serial.getSerialId(); });
}

int MUTUAL_CALL mutual_event_serial_recover_packet(MutualEventSerial* serial, MutualPacket* packet) {
    if (packet == nullptr) return MUTUAL_INVALID_ARGUMENT;
    return onObject(serial, [&](EventSerialObject& object) {
        // A false from givePacketBack is reported as an invalid argument, the same answer as for a
        // null packet or a bad serial handle.
        return object.serial.givePacketBack(reinterpret_cast<CPacket*>(packet)) ? MUTUAL_OK : MUTUAL_INVALID_ARGUMENT;
    });
}

int MUTUAL_CALL mutual_window_get_all(MutualWindow window, MutualMessage* messages, unsigned int capacity,
                                      unsigned int* taken, int timeoutMs) {
    // A capacity of 0 is refused rather than answered with no messages. Once these checks pass,
    // taken is set to 0 at once, so each later failure leaves the host with a count of 0.
    if (messages == nullptr || taken == nullptr || capacity == 0) return MUTUAL_INVALID_ARGUMENT;
    *taken = 0;
    return guarded([&] {
        // Another thread's window is refused before anything is taken.
        if (!mutual::platform::windowOwnedByCallingThread(window)) return MUTUAL_FAILED;
        // Through a block on the stack: no allocation per call. Only the
        // first block waits.
        mutual::Message block[64];
        // Counts the messages already written to the host's array and is also the index of the
        // next free entry, so it must advance together with the copy loop.
        unsigned int count = 0;
        while (count < capacity) {
            // With capacity 100, the first round asks for 64 and, if it gets them, the second asks
            // for 36. The cap at the block's length keeps getMessages inside the block, and the
            // remaining capacity keeps the copy inside the host's array.
            const std::size_t want = std::min<std::size_t>(capacity - count, sizeof block / sizeof block[0]);
            // After the first round the timeout is 0, so messages already in hand are not held
            // back while waiting for more.
            const std::size_t got = mutual::getMessages(window, block, want, count == 0 ? timeoutMs : 0);
            for (std::size_t i = 0; i < got; ++i, ++count) {
                messages[count].message = block[i].message;
                messages[count].wParam = static_cast<uintptr_t>(block[i].wParam);
                messages[count].lParam = static_cast<intptr_t>(block[i].lParam);
            }
            // A short block means that no more was waiting: with 64 wanted and 10 received, the
            // loop ends with those 10 instead of asking again.
            if (got < want) break;
        }
        // A timeout or failure is reported only when nothing was taken. Once there is one message
        // the answer is MUTUAL_OK, even if the window has gone meanwhile, so messages already
        // removed from the queue are not lost to the host.
        if (count == 0) {
            return mutual::platform::windowExists(window) && timeoutMs >= 0 ? MUTUAL_TIMEOUT : MUTUAL_FAILED;
        }
        *taken = count;
        return MUTUAL_OK;
    });
}

}  // extern "C"
