/* The library's C interface, for hosts that cannot use its C++ classes: C,
 * hosts built with another C++ compiler (Microsoft's), and languages with a
 * foreign-function interface (Python's ctypes, C#, Delphi, VB6).
 *
 * Compiles as C99 and as C++, and includes no Windows header: a host may
 * include it before or after <windows.h>. Every function:
 *   - has an undecorated name in mutual.dll (mutual_kiv_create, ...);
 *   - uses the calling convention MUTUAL_CALL: __stdcall on 32-bit Windows
 *     (as the Windows API itself, so VB6 and Delphi can call it), the
 *     platform's C convention elsewhere (cdecl; the only one on x86-64);
 *   - answers a MutualStatus and passes results through out-parameters,
 *     which are left untouched unless it answers MUTUAL_OK;
 *   - never lets an exception out: a lack of memory answers MUTUAL_NO_MEMORY;
 *   - checks its handle before using it: handles are entries of the library's
 *     table of live objects, never read as memory, so a null, garbage,
 *     zeroed, destroyed or other kind's handle answers MUTUAL_INVALID_ARGUMENT
 *     (a stale handle could only name a new object after 4,096 reuses of its
 *     slot, 2^32 in a 64-bit process). Calls on one object from several
 *     threads are safe, destroy included: it waits for the calls inside.
 *     Out-parameters and data are the host's memory, read and written as
 *     each call says: a non-null one that points nowhere still faults.
 *
 * The objects behave as the C++ classes of the same name (mutual/exchange.h
 * tells the delivery, acknowledgement and send rules): MutualExchange is a
 * CKivMutual or a CCustomMutual, MutualEventUdp a CEventUdp, MutualEventSerial
 * a CEventSerial. A delivered packet is a MutualPacket, whose fields the host
 * reads directly; it goes back with the recover call of the object that
 * delivered it. */
#ifndef MUTUAL_MUTUAL_C_H
#define MUTUAL_MUTUAL_C_H

#include <stddef.h>
#include <stdint.h>

#include "mutual/counters.h"
#include "mutual/outcome.h"
#include "mutual/receive_workers.h"

#if defined(_WIN32) && !defined(_WIN64)
#define MUTUAL_CALL __stdcall
#else
#define MUTUAL_CALL
#endif

#if defined(MUTUAL_STATIC)
#define MUTUAL_C_API
#elif defined(_WIN32)
#if defined(MUTUAL_BUILDING)
#define MUTUAL_C_API /* exported by the library's .def file, undecorated */
#else
#define MUTUAL_C_API __declspec(dllimport)
#endif
#else
#define MUTUAL_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MutualStatus {
    MUTUAL_OK = 0,
    MUTUAL_FAILED = 1,           /* the operation was refused: a port that cannot open, a full or gone window */
    MUTUAL_NOT_OPEN = 2,         /* a close, send or query of a port or socket that is not open */
    MUTUAL_NOT_STARTED = 3,      /* a send to an exchange object that is not started */
    MUTUAL_TIMEOUT = 4,          /* no message came in time */
    MUTUAL_NOT_SUPPORTED = 5,    /* the object has no such property (the protocol type of a Kiv object) */
    MUTUAL_BUSY = 6,             /* a send refused for now: every peer channel busy, or the peer's queue at its bound */
    MUTUAL_INVALID_ARGUMENT = -1, /* a handle that names no live object, a null out-parameter, null data,
                                     a length of 1024 or more, a number out of its range (a COM number
                                     outside 1 to 255), a packet not delivered or given back twice */
    MUTUAL_NO_MEMORY = -2,
    MUTUAL_INTERNAL_ERROR = -3
} MutualStatus;

/* A window of the host (HWND on Windows) or a message window of the library
 * (mutual_window_create). A strict HWND converts to it as it is. */
struct HWND__;
typedef struct HWND__* MutualWindow;

/* One posted message, as mutual_window_get takes it. A delivery of an
 * exchange object or a serial event port carries a MutualPacket* in lParam. */
typedef struct MutualMessage {
    unsigned int message;
    uintptr_t wParam; /* exchange deliveries: 0 a received frame, 1 a request given up */
    intptr_t lParam;
} MutualMessage;

/* The layout of a delivered packet (the library's CPacket). Read only;
 * addresses in network byte order. */
typedef struct MutualPacket {
    uint8_t retries;   /* of a given-up request: its retry budget */
    uint8_t interval;  /* of a given-up request: seconds between its sends */
    uint8_t* data;     /* the frame's bytes */
    uint16_t capacity; /* bytes data can hold */
    uint16_t length;   /* bytes of the frame */
    uint16_t port;     /* the peer's port; the COM number for the serial line */
    uint32_t ip;       /* the peer's IPv4 address; 0 for the serial line */
    uint32_t reserved;
} MutualPacket;

/* Called for every datagram or run of serial bytes the object drops, on the
 * engine's own threads: return quickly, and call no start, close, open or
 * close of a port from inside. The event is valid during the call only. */
typedef void(MUTUAL_CALL* MutualTraceCallback)(void* context, const MutualTraceEvent* event);

typedef struct MutualExchange MutualExchange;
typedef struct MutualEventUdp MutualEventUdp;
typedef struct MutualEventSerial MutualEventSerial;

/* ---- Message windows -------------------------------------------------- */

/* A message window owned by the calling thread; its queue holds 10,000 posts. */
MUTUAL_C_API int MUTUAL_CALL mutual_window_create(MutualWindow* window);
/* Later posts to it fail; what is still queued is discarded (drain it first).
 * MUTUAL_INVALID_ARGUMENT for null, an unknown window, one destroyed already
 * or one the library did not make. */
MUTUAL_C_API int MUTUAL_CALL mutual_window_destroy(MutualWindow window);
/* MUTUAL_FAILED when the window is unknown, destroyed or full. */
MUTUAL_C_API int MUTUAL_CALL mutual_window_post(MutualWindow window, unsigned int message, uintptr_t wParam,
                                                intptr_t lParam);
/* Takes the oldest message; waits up to timeoutMs (negative: without limit).
 * MUTUAL_TIMEOUT when none came, MUTUAL_FAILED for an unknown or destroyed
 * window, and at once, taking nothing, on any thread but the one that made
 * the window. */
MUTUAL_C_API int MUTUAL_CALL mutual_window_get(MutualWindow window, MutualMessage* message, int timeoutMs);
/* Takes every message queued, up to capacity, oldest first: waits up to
 * timeoutMs for the first as mutual_window_get does, then takes what else
 * waits without waiting; *taken tells how many. The same statuses as
 * mutual_window_get (*taken is then 0); MUTUAL_INVALID_ARGUMENT for a null
 * array or count, or a capacity of 0. */
MUTUAL_C_API int MUTUAL_CALL mutual_window_get_all(MutualWindow window, MutualMessage* messages, unsigned int capacity,
                                                   unsigned int* taken, int timeoutMs);
/* COM number (1 to 255) to device path; a null or empty path removes the
 * mapping. MUTUAL_INVALID_ARGUMENT for another number or a path longer than
 * the system opens (259 bytes on Windows, PATH_MAX - 1 elsewhere). */
MUTUAL_C_API int MUTUAL_CALL mutual_set_serial_device_path(unsigned int comNumber, const char* path);

/* ---- Helpers ---------------------------------------------------------- */

/* This host's first IPv4 address, network byte order; MUTUAL_FAILED if none. */
MUTUAL_C_API int MUTUAL_CALL mutual_get_local_ip(uint32_t* ip);
/* The checksum of a frame; the frame's length byte says how many bytes are read. */
MUTUAL_C_API int MUTUAL_CALL mutual_kiv_checksum(const unsigned char* frame, unsigned char* checksum);
MUTUAL_C_API int MUTUAL_CALL mutual_custom_checksum(const unsigned char* frame, unsigned char* checksum);

/* ---- Exchange objects (Kiv and custom frames) ------------------------- */

MUTUAL_C_API int MUTUAL_CALL mutual_kiv_create(MutualExchange** exchange);
MUTUAL_C_API int MUTUAL_CALL mutual_custom_create(unsigned char protocolType, MutualExchange** exchange);
/* Closes and frees it, with every packet it made, once no other thread is
 * inside a call on it; null is accepted (MUTUAL_OK), a second destroy is
 * MUTUAL_INVALID_ARGUMENT. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_destroy(MutualExchange* exchange);

/* Deliveries go to window as message; a second start switches them.
 * MUTUAL_FAILED, starting nothing, for a window that does not exist. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_start(MutualExchange* exchange, MutualWindow window,
                                                   unsigned int message);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_close(MutualExchange* exchange);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_is_started(MutualExchange* exchange, int* started);

/* port in host byte order. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_open_udp(MutualExchange* exchange, unsigned short port);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_close_udp(MutualExchange* exchange);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_is_udp_open(MutualExchange* exchange, int* open);
/* comNumber 1 to 255: MUTUAL_INVALID_ARGUMENT for any other, never cut to its low bits. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_open_serial(MutualExchange* exchange, unsigned int comNumber,
                                                         unsigned int baudRate);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_close_serial(MutualExchange* exchange);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_is_serial_open(MutualExchange* exchange, int* open);
/* The COM number the serial port last tried to open, 0 before any. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_get_serial_id(MutualExchange* exchange, unsigned char* comNumber);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_get_protocol_type(MutualExchange* exchange, unsigned char* protocolType);

/* ip and port in network byte order; ip 0 is the COM port. The bytes are
 * copied before the call returns; a request goes onto its peer's queue, and a
 * response onto the wire, before it returns. MUTUAL_OK means the send was
 * taken and will be carried out. Otherwise nothing was sent or kept, and the
 * refusal is counted by its reason (MutualCounters): MUTUAL_INVALID_ARGUMENT
 * for a length of 1024 or more, or null data with a non-zero length;
 * MUTUAL_NOT_STARTED before start and from the moment close begins, every
 * time; MUTUAL_NO_MEMORY; MUTUAL_BUSY when the peer table is full of busy
 * channels or the peer's queue is at its bound (set_queue_limit). retries 0
 * sends once, as send_rsp. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_send_req(MutualExchange* exchange, uint32_t ip, uint16_t port,
                                                      const unsigned char* data, uint16_t length, uint8_t retries,
                                                      uint8_t interval);
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_send_rsp(MutualExchange* exchange, uint32_t ip, uint16_t port,
                                                      const unsigned char* data, uint16_t length);
/* send_req that numbers the request: *requestId (may be null) gets a number,
 * never 0 (it wraps), when a request with retries > 0 is taken, and 0
 * otherwise. The delivery that ends the request carries the number
 * (get_delivery_info): the matching response (wParam 0, outcome ANSWERED), or
 * its give-up (wParam 1, outcome GIVEN_UP, or CLOSED when close ended it).
 * Each numbered request ends exactly once. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_send_request(MutualExchange* exchange, uint32_t ip, uint16_t port,
                                                          const unsigned char* data, uint16_t length,
                                                          uint8_t retries, uint8_t interval, uint32_t* requestId);
/* Exactly once per delivered packet, on the object that delivered it.
 * MUTUAL_INVALID_ARGUMENT, the packet untouched and counted (packetsRefused),
 * for one given back twice or never delivered (any other pointer). */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_recover_packet(MutualExchange* exchange, MutualPacket* packet);
/* What a delivered packet the host still holds carries (mutual/outcome.h),
 * copied into the first size bytes of info as get_counters does.
 * MUTUAL_FAILED for a packet this object did not deliver or that was given
 * back. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_get_delivery_info(MutualExchange* exchange, const MutualPacket* packet,
                                                               MutualDeliveryInfo* info, size_t size);
/* The most requests one peer's queue holds, the one in flight included; 0,
 * the default, sets no bound. Past it send_req answers MUTUAL_BUSY. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_set_queue_limit(MutualExchange* exchange, size_t requestsPerPeer);
/* Non-zero: a received request is acknowledged only when the host commits
 * its packet (commit_packet), and a resend that arrives while an earlier copy
 * awaits commit is delivered marked as a repeat. 0, the default: acknowledged
 * once its delivery is posted. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_set_ack_on_commit(MutualExchange* exchange, int on);
/* Acknowledges the packet's request if it awaits commit, then gives the
 * packet back as recover_packet does. MUTUAL_INVALID_ARGUMENT, nothing done,
 * for a packet this object did not deliver or one given back already. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_commit_packet(MutualExchange* exchange, MutualPacket* packet);
/* Receive workers (mutual/receive_workers.h): count threads, each with a
 * socket on the object's one UDP port, every peer always served by the same
 * one; 1, the default, is one engine thread. Set before start (or once close
 * has ended the object). MUTUAL_INVALID_ARGUMENT for 0 or more than
 * MUTUAL_MAX_RECEIVE_WORKERS, MUTUAL_NOT_SUPPORTED for more than 1 where the
 * system cannot steer each sender to one socket (only Linux can),
 * MUTUAL_BUSY while the object runs, MUTUAL_NO_MEMORY. With more than 1,
 * open_udp needs a port other than 0. Call it first: settings made before it
 * (limits, acknowledgement on commit, trace hook) reach worker 0 only. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_set_receive_workers(MutualExchange* exchange, unsigned int count);

/* Copies the first min(size, sizeof(MutualCounters)) bytes of the counters:
 * pass sizeof(MutualCounters) as the host knows it. A host built with an
 * older, shorter struct gets its fields only; one built with a longer struct
 * (or passing any larger size) gets this library's struct, and its fields
 * past it keep what the host put there. Size 0: MUTUAL_INVALID_ARGUMENT. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_get_counters(MutualExchange* exchange, MutualCounters* counters,
                                                          size_t size);
/* A null callback stops the calls; once this returns, the old one is not called again. */
MUTUAL_C_API int MUTUAL_CALL mutual_exchange_set_trace_hook(MutualExchange* exchange, MutualTraceCallback callback,
                                                            void* context);

/* ---- Raw UDP port: read notifications go to the host's window --------- */

MUTUAL_C_API int MUTUAL_CALL mutual_event_udp_create(MutualEventUdp** udp);
MUTUAL_C_API int MUTUAL_CALL mutual_event_udp_destroy(MutualEventUdp* udp);
/* Binds port (host byte order); each time data waits, message is posted to
 * window with wParam the socket and FD_READ (1) in the low word of lParam. */
MUTUAL_C_API int MUTUAL_CALL mutual_event_udp_open(MutualEventUdp* udp, unsigned short port, MutualWindow window,
                                                   unsigned int message);
MUTUAL_C_API int MUTUAL_CALL mutual_event_udp_close(MutualEventUdp* udp);
MUTUAL_C_API int MUTUAL_CALL mutual_event_udp_is_open(MutualEventUdp* udp, int* open);
/* The socket for recvfrom and sendto; MUTUAL_NOT_OPEN when closed. */
MUTUAL_C_API int MUTUAL_CALL mutual_event_udp_get_socket(MutualEventUdp* udp, unsigned int* socket);

/* ---- Raw COM port: length-prefixed frames go to the host's window ----- */

MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_create(MutualEventSerial** serial);
/* Closes the port and frees every packet it made, held ones included. */
MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_destroy(MutualEventSerial* serial);
MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_open(MutualEventSerial* serial, unsigned char comNumber,
                                                      unsigned int baudRate, MutualWindow window,
                                                      unsigned int message);
MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_close(MutualEventSerial* serial);
MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_is_open(MutualEventSerial* serial, int* open);
/* Writes the bytes as they are; MUTUAL_NOT_OPEN on a closed port. */
MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_send(MutualEventSerial* serial, const unsigned char* data,
                                                      int length);
MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_get_serial_id(MutualEventSerial* serial, unsigned char* comNumber);
MUTUAL_C_API int MUTUAL_CALL mutual_event_serial_recover_packet(MutualEventSerial* serial, MutualPacket* packet);

#ifdef __cplusplus
}
#endif

#endif /* MUTUAL_MUTUAL_C_H */
