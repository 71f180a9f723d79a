/* A host in Microsoft's ABI: plain C compiled for i686-pc-windows-msvc and
 * linked by lld-link against mutual.dll's import library, with neither a C
 * run-time library nor the Windows SDK. It uses only the C interface, and
 * does what interop_host does: sends Kiv requests over loopback UDP to the
 * device that the Linux side of the test runs, waits for every
 * acknowledgement and closes, which leaves its log in .\kivLog.
 *
 * Usage: c_host DEVICE-PORT HOST-PORT. Exit code 0 when every request was
 * answered. */
#include "mutual/mutual_c.h"

/* The few kernel32 calls a program without a run-time library needs. */
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long handle);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long length,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STD_ERROR_HANDLE ((unsigned long)-12)
#define DELIVERY_MESSAGE (0x0400 + 62)
#define RETRIES 3
#define INTERVAL_SECONDS 2
#define WAIT_MS 20000
#define FRAME_LENGTH 20
#define REQUESTS 6

/* As interop_host sends them. */
static const unsigned char commandTypes[REQUESTS] = {0x07, 15, 6, 0x44, 0x21, 0x07};

static void say(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length] != '\0') ++length;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, 0);
}

/* The next unsigned number of the command line after *cursor, 0 if none. */
static unsigned long nextNumber(const char** cursor) {
    const char* at = *cursor;
    unsigned long value = 0;
    while (*at != '\0' && (*at < '0' || *at > '9')) ++at;
    while (*at >= '0' && *at <= '9') value = value * 10 + (unsigned long)(*at++ - '0');
    *cursor = at;
    return value;
}

/* The command line without the program's own name (which may be quoted). */
static const char* arguments(void) {
    const char* at = GetCommandLineA();
    if (*at == '"') {
        ++at;
        while (*at != '\0' && *at != '"') ++at;
        if (*at == '"') ++at;
    } else {
        while (*at != '\0' && *at != ' ' && *at != '\t') ++at;
    }
    return at;
}

static uint16_t networkPort(unsigned long port) { return (uint16_t)(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)); }

static int sendRequests(MutualExchange* kiv, uint16_t devicePort) {
    const uint32_t loopback = 0x0100007Fu; /* 127.0.0.1 as a socket address holds it */
    unsigned char frame[FRAME_LENGTH];
    int i, j;
    for (i = 0; i < REQUESTS; ++i) {
        for (j = 0; j < FRAME_LENGTH; ++j) frame[j] = 0;
        frame[0] = FRAME_LENGTH;
        frame[1] = 0x12;
        frame[2] = 0x34;
        frame[6] = commandTypes[i];
        for (j = 7; j + 1 < FRAME_LENGTH; ++j) frame[j] = (unsigned char)(i + j);
        if (mutual_kiv_checksum(frame, &frame[FRAME_LENGTH - 1]) != MUTUAL_OK ||
            mutual_exchange_send_req(kiv, loopback, devicePort, frame, FRAME_LENGTH, RETRIES, INTERVAL_SECONDS) !=
                MUTUAL_OK) {
            return 0;
        }
    }
    return 1;
}

/* Answers how many deliveries were the acknowledgements of the requests, in order. */
static int awaitAnswers(MutualExchange* kiv, MutualWindow window) {
    int answered = 0, failures = 0;
    MutualMessage message;
    while (answered + failures < REQUESTS && mutual_window_get(window, &message, WAIT_MS) == MUTUAL_OK) {
        MutualPacket* packet;
        if (message.message != DELIVERY_MESSAGE) continue;
        packet = (MutualPacket*)message.lParam;
        if (message.wParam == 0 && packet->length == 8 &&
            packet->data[6] == (commandTypes[answered + failures] | 0x80)) {
            ++answered;
        } else {
            say("c_host: a delivery that is not the next acknowledgement\n");
            ++failures;
        }
        mutual_exchange_recover_packet(kiv, packet);
    }
    return answered;
}

/* The counters as a host built against a shorter, older struct reads them. */
static int countersAgree(MutualExchange* kiv) {
    MutualCounters counters;
    counters.requestsQueued = 0;
    counters.requestsAnswered = 0xFFFF; /* past the size passed: must stay */
    if (mutual_exchange_get_counters(kiv, &counters, offsetof(MutualCounters, requestsAnswered)) != MUTUAL_OK) {
        return 0;
    }
    return counters.requestsQueued == REQUESTS && counters.requestsAnswered == 0xFFFF;
}

int hostMain(void) {
    const char* cursor = arguments();
    const unsigned long devicePort = nextNumber(&cursor);
    const unsigned long hostPort = nextNumber(&cursor);
    MutualWindow window = 0;
    MutualExchange* kiv = 0;
    int answered = 0, counted = 0;
    if (devicePort == 0 || hostPort == 0) {
        say("usage: c_host DEVICE-PORT HOST-PORT\n");
        ExitProcess(2);
    }
    if (mutual_window_create(&window) != MUTUAL_OK || mutual_kiv_create(&kiv) != MUTUAL_OK ||
        mutual_exchange_start(kiv, window, DELIVERY_MESSAGE) != MUTUAL_OK ||
        mutual_exchange_open_udp(kiv, (unsigned short)hostPort) != MUTUAL_OK) {
        say("c_host: the engine did not start\n");
        ExitProcess(1);
    }
    if (sendRequests(kiv, networkPort(devicePort))) {
        answered = awaitAnswers(kiv, window);
        counted = countersAgree(kiv);
    }
    mutual_exchange_close(kiv);
    mutual_exchange_destroy(kiv);
    mutual_window_destroy(window);
    if (!counted) say("c_host: the counters do not tell the exchange\n");
    say(answered == REQUESTS ? "c_host: every request answered\n" : "c_host: requests unanswered\n");
    ExitProcess(answered == REQUESTS && counted ? 0 : 1);
    return 0;
}
