/* A host that calls mutual.dll as Python's ctypes.WinDLL does on 32-bit
 * Windows: the DLL loaded by name with LoadLibrary, every function of the C
 * interface found with GetProcAddress under its undecorated name, and called
 * through a __stdcall pointer with its arguments pushed as 32-bit words from
 * an array. After each call the stack pointer must be back where it was
 * before the arguments went on: a function that pops more or fewer bytes than
 * the header's prototype has (a wrong calling convention, a wrong argument
 * size) is reported, as ctypes reports it. Each call is also a row of misuse
 * (null, garbage and destroyed handles, null out-parameters) with the status
 * it must answer.
 *
 * Usage: stdcall_host (mutual.dll beside it). Exit code 0 when every row
 * answered its status with the stack balanced. 32-bit only. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "mutual/mutual_c.h"

/* Calls fn with count 32-bit arguments; *imbalance receives how many bytes
 * the stack pointer ended away from where it was before the arguments. */
static int callStdcall(FARPROC fn, const uint32_t* args, int count, int* imbalance) {
    /* The words go on from last to first, so args[0] ends at the lowest address, where a __stdcall
       function looks for its first argument. With count 2, ecx runs 2, 1: the operand reads
       args[1], then args[0], and the loop stops at 0. A count of 0 pushes nothing. */
    int result, delta;
    /* esi holds the stack pointer from before the pushes; it outlives the call because the
       convention makes the callee preserve it. The difference must be taken before esp is put back
       from esi, and esp must be put back, or the compiled code around this would run on a shifted
       stack. count may be addressed relative to esp, so it is loaded before the first push. The
       memory clobber is needed because the callee writes through pointers that the compiler sees
       only as integers. */
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "movl %[count], %%ecx\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%[args],%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%[fn]\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%esi, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=c"(delta)
        : [fn] "b"(fn), [args] "D"(args), [count] "m"(count)
        : "esi", "edx", "memory", "cc");
    *imbalance = delta;
    return result;
}

/* Stand-ins in the rows, replaced by live values before each call. */
enum {
    /* The values below count up from this one, and the four LIVE_ names must stay together in the
       order of live[] in main, which is indexed by the distance from LIVE_WINDOW. */
    LIVE_WINDOW = 0xF0000001u,
    LIVE_EXCHANGE,
    LIVE_UDP,
    LIVE_SERIAL,
    DEAD_EXCHANGE, /* destroyed before the rows run */
    SCRATCH,       /* a buffer large enough for any out-parameter */
    FRAME          /* a 10-byte Kiv frame */
};

/* Lies outside the range of the values above, so it reaches the function unchanged. */
#define GARBAGE 0xDEADBEEFu

/* One call and the status it must answer. A prototype of more than eight words would need a longer
   array here and in main's loop. */
struct Row {
    const char* name;
    /* Number of 32-bit words to push, which must equal what the prototype takes: the balance check
       compares the bytes the function pops with this count. */
    int count;
    uint32_t args[8];
    int expected;
};

/* Rows run from top to bottom on the same live objects, so order matters. The first
   mutual_window_get waits 0 ms and answers MUTUAL_OK because the row before it posted a message.
   The live exchange stays unstarted, since the one start aimed at it is expected to fail; the
   later MUTUAL_NOT_STARTED and MUTUAL_NOT_OPEN rows depend on that. */
static const struct Row rows[] = {
    {"mutual_window_create", 1, {0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_window_destroy", 1, {GARBAGE}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_window_post", 4, {GARBAGE, 0x401, 0, 0}, MUTUAL_FAILED},
    {"mutual_window_post", 4, {LIVE_WINDOW, 0x401, 7, 8}, MUTUAL_OK},
    {"mutual_window_get", 3, {LIVE_WINDOW, SCRATCH, 0}, MUTUAL_OK},
    {"mutual_window_get", 3, {LIVE_WINDOW, 0, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_window_get", 3, {GARBAGE, SCRATCH, 0}, MUTUAL_FAILED},
    {"mutual_window_get_all", 5, {GARBAGE, SCRATCH, 4, SCRATCH, 0}, MUTUAL_FAILED},
    {"mutual_window_get_all", 5, {LIVE_WINDOW, SCRATCH, 0, SCRATCH, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_set_serial_device_path", 2, {0, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_get_local_ip", 1, {0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_kiv_checksum", 2, {FRAME, SCRATCH}, MUTUAL_OK},
    {"mutual_kiv_checksum", 2, {0, SCRATCH}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_custom_checksum", 2, {FRAME, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_kiv_create", 1, {0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_custom_create", 2, {5, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_destroy", 1, {DEAD_EXCHANGE}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_destroy", 1, {GARBAGE}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_start", 3, {LIVE_EXCHANGE, GARBAGE, 0x401}, MUTUAL_FAILED},
    {"mutual_exchange_start", 3, {DEAD_EXCHANGE, LIVE_WINDOW, 0x401}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_close", 1, {GARBAGE}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_close", 1, {LIVE_EXCHANGE}, MUTUAL_OK},
    {"mutual_exchange_is_started", 2, {LIVE_EXCHANGE, SCRATCH}, MUTUAL_OK},
    {"mutual_exchange_is_started", 2, {LIVE_EXCHANGE, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_open_udp", 2, {DEAD_EXCHANGE, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_close_udp", 1, {LIVE_EXCHANGE}, MUTUAL_NOT_OPEN},
    {"mutual_exchange_is_udp_open", 2, {GARBAGE, SCRATCH}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_open_serial", 3, {GARBAGE, 1, 9600}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_close_serial", 1, {LIVE_EXCHANGE}, MUTUAL_NOT_OPEN},
    {"mutual_exchange_is_serial_open", 2, {LIVE_EXCHANGE, SCRATCH}, MUTUAL_OK},
    {"mutual_exchange_get_serial_id", 2, {LIVE_EXCHANGE, SCRATCH}, MUTUAL_OK},
    {"mutual_exchange_get_protocol_type", 2, {LIVE_EXCHANGE, SCRATCH}, MUTUAL_NOT_SUPPORTED},
    {"mutual_exchange_send_req", 7, {LIVE_EXCHANGE, 0x0100007F, 9, FRAME, 10, 1, 1}, MUTUAL_NOT_STARTED},
    {"mutual_exchange_send_req", 7, {GARBAGE, 0x0100007F, 9, FRAME, 10, 1, 1}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_send_rsp", 5, {LIVE_EXCHANGE, 0x0100007F, 9, FRAME, 1024}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_send_request", 8, {LIVE_EXCHANGE, 0x0100007F, 9, FRAME, 10, 1, 1, SCRATCH}, MUTUAL_NOT_STARTED},
    {"mutual_exchange_send_request", 8, {GARBAGE, 0x0100007F, 9, FRAME, 10, 1, 1, SCRATCH}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_recover_packet", 2, {LIVE_EXCHANGE, SCRATCH}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_get_delivery_info", 4, {LIVE_EXCHANGE, SCRATCH, SCRATCH, 0xFFFFFFFFu}, MUTUAL_FAILED},
    {"mutual_exchange_get_delivery_info", 4, {DEAD_EXCHANGE, SCRATCH, SCRATCH, 8}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_set_queue_limit", 2, {LIVE_EXCHANGE, 4}, MUTUAL_OK},
    {"mutual_exchange_set_queue_limit", 2, {GARBAGE, 4}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_set_receive_workers", 2, {LIVE_EXCHANGE, 1}, MUTUAL_OK},
    {"mutual_exchange_set_receive_workers", 2, {LIVE_EXCHANGE, 2}, MUTUAL_NOT_SUPPORTED},
    {"mutual_exchange_set_receive_workers", 2, {LIVE_EXCHANGE, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_set_receive_workers", 2, {DEAD_EXCHANGE, 1}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_set_ack_on_commit", 2, {DEAD_EXCHANGE, 1}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_commit_packet", 2, {LIVE_EXCHANGE, SCRATCH}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_commit_packet", 2, {GARBAGE, SCRATCH}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_get_counters", 3, {LIVE_EXCHANGE, SCRATCH, 8}, MUTUAL_OK},
    {"mutual_exchange_get_counters", 3, {LIVE_EXCHANGE, SCRATCH, 0xFFFFFFFFu}, MUTUAL_OK},
    {"mutual_exchange_get_counters", 3, {DEAD_EXCHANGE, SCRATCH, 8}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_exchange_set_trace_hook", 3, {LIVE_EXCHANGE, 0, 0}, MUTUAL_OK},
    {"mutual_exchange_set_trace_hook", 3, {GARBAGE, 0, 0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_event_udp_create", 1, {0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_event_udp_destroy", 1, {LIVE_EXCHANGE}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_event_udp_open", 4, {LIVE_UDP, 0, GARBAGE, 0x401}, MUTUAL_FAILED},
    {"mutual_event_udp_close", 1, {LIVE_UDP}, MUTUAL_NOT_OPEN},
    {"mutual_event_udp_is_open", 2, {LIVE_UDP, SCRATCH}, MUTUAL_OK},
    {"mutual_event_udp_get_socket", 2, {LIVE_UDP, SCRATCH}, MUTUAL_NOT_OPEN},
    {"mutual_event_serial_create", 1, {0}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_event_serial_destroy", 1, {GARBAGE}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_event_serial_open", 5, {LIVE_SERIAL, 1, 9600, GARBAGE, 0x401}, MUTUAL_FAILED},
    {"mutual_event_serial_close", 1, {LIVE_SERIAL}, MUTUAL_NOT_OPEN},
    {"mutual_event_serial_is_open", 2, {LIVE_SERIAL, SCRATCH}, MUTUAL_OK},
    {"mutual_event_serial_send", 3, {LIVE_SERIAL, FRAME, 0xFFFFFFFFu}, MUTUAL_INVALID_ARGUMENT},
    {"mutual_event_serial_get_serial_id", 2, {LIVE_SERIAL, SCRATCH}, MUTUAL_OK},
    {"mutual_event_serial_recover_packet", 2, {LIVE_SERIAL, SCRATCH}, MUTUAL_INVALID_ARGUMENT},
};

static HMODULE dll;
/* Counts findings, not rows: a single row can add two, for instance an unbalanced stack and a
   wrong status. */
static int failures;

/* GetProcAddress matches the exact export name, so a function exported only in the decorated
   32-bit form, such as _name@4, is not found and counts as a failure. */
static FARPROC find(const char* name) {
    FARPROC fn = GetProcAddress(dll, name);
    if (fn == NULL) {
        fprintf(stderr, "%s: not exported under that name\n", name);
        ++failures;
    }
    return fn;
}

/* One checked call; answers its status. */
static int call(const char* name, const uint32_t* args, int count) {
    FARPROC fn = find(name);
    /* No row expects this status, so a missing export also shows up as a mismatch in its row. */
    if (fn == NULL) return MUTUAL_INTERNAL_ERROR;
    int imbalance = 0;
    int status = callStdcall(fn, args, count, &imbalance);
    /* Negative when the function popped too little: one that leaves three arguments to its caller
       gives -12. Positive when it popped too much. callStdcall has already restored the stack, so
       the run can go on. */
    if (imbalance != 0) {
        fprintf(stderr, "%s: the stack ended %d bytes away (not __stdcall with %d arguments)\n", name, imbalance,
                count);
        ++failures;
    }
    return status;
}

/* Calls a create function and answers the handle it stored. With count 1 the only argument is the
   address of handle and first is ignored; with count 2 first goes ahead of that address. A failure
   is counted but does not stop the run. */
static uint32_t made(const char* name, uint32_t first, int count) {
    uint32_t handle = 0;
    uint32_t args[2] = {first, (uint32_t)(uintptr_t)&handle};
    if (count == 1) args[0] = (uint32_t)(uintptr_t)&handle;
    /* MUTUAL_OK alone is not enough: handle starts at 0, so a function that reports success
       without storing anything is caught too. */
    if (call(name, args, count) != MUTUAL_OK || handle == 0) {
        fprintf(stderr, "%s: made nothing\n", name);
        ++failures;
    }
    return handle;
}

int main(void) {
    dll = LoadLibraryA("mutual.dll");
    if (dll == NULL) {
        fprintf(stderr, "mutual.dll does not load (error %lu)\n", GetLastError());
        return 1;
    }
    static unsigned char scratch[4096];
    /* The first byte is the frame's length, 10, the same length the send_req and send_request rows
       pass. The checksum rows write their result to scratch or nowhere, so the frame stays the
       same for later rows. */
    static unsigned char frame[10] = {10, 0, 1, 0, 0, 0, 0x07, 0, 0, 0};
    /* Order: window, exchange, UDP, serial. The LIVE_ values and the destroys array below both
       rely on it. */
    uint32_t live[4];
    live[0] = made("mutual_window_create", 0, 1);
    live[1] = made("mutual_kiv_create", 0, 1);
    live[2] = made("mutual_event_udp_create", 0, 1);
    live[3] = made("mutual_event_serial_create", 0, 1);
    /* Unlike GARBAGE, this handle was once valid. It is destroyed only after the live ones exist,
       so none of them can have been given its value again. */
    const uint32_t dead = made("mutual_custom_create", 9, 2);
    uint32_t destroy[1] = {dead};
    if (call("mutual_exchange_destroy", destroy, 1) != MUTUAL_OK) ++failures;

    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        /* The table is constant and the handles and addresses are known only at run time, so each
           row's arguments are resolved into a copy. */
        uint32_t args[8];
        for (int i = 0; i < rows[r].count; ++i) {
            uint32_t value = rows[r].args[i];
            /* LIVE_UDP is 0xF0000003; less 0xF0000001 that is 2, so it becomes live[2]. Plain
               arguments such as 9600 or 0xFFFFFFFF match none of these tests and pass as written. */
            if (value >= LIVE_WINDOW && value <= LIVE_SERIAL) value = live[value - LIVE_WINDOW];
            else if (value == DEAD_EXCHANGE) value = dead;
            else if (value == SCRATCH) value = (uint32_t)(uintptr_t)scratch;
            else if (value == FRAME) value = (uint32_t)(uintptr_t)frame;
            args[i] = value;
        }
        /* Some rows pass scratch as a packet to be read, others as room for a result; clearing it
           keeps one row's output from becoming the next row's input. */
        memset(scratch, 0, sizeof scratch);
        const int status = call(rows[r].name, args, rows[r].count);
        if (status != rows[r].expected) {
            fprintf(stderr, "row %u, %s: answered %d, not %d\n", (unsigned)r, rows[r].name, status, rows[r].expected);
            ++failures;
        }
    }

    /* Entry i must be the destroy function for live[i]. */
    const char* destroys[4] = {"mutual_window_destroy", "mutual_exchange_destroy", "mutual_event_udp_destroy",
                               "mutual_event_serial_destroy"};
    for (int i = 0; i < 4; ++i) {
        uint32_t handle[1] = {live[i]};
        /* The first destroy must succeed, which also shows that the misuse in the rows left the
           live object usable. */
        if (call(destroys[i], handle, 1) != MUTUAL_OK) ++failures;
        /* The same value again must now be refused. Nothing is created between the two calls, so
           it cannot have come to name a new object. */
        if (call(destroys[i], handle, 1) != MUTUAL_INVALID_ARGUMENT) {
            fprintf(stderr, "%s: a second destroy was not refused\n", destroys[i]);
            ++failures;
        }
    }
    /* The number covers the table only; the create and destroy calls around it are checked but not
       counted here. */
    if (failures == 0) fprintf(stderr, "stdcall_host: %u rows, every stack balanced\n", (unsigned)(sizeof rows / sizeof rows[0]));
    return failures == 0 ? 0 : 1;
}
