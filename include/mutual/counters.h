/* What an exchange object (CKivMutual, CCustomMutual) has done and refused,
 * read at any time from any thread without stopping it. Every counter starts
 * at 0 when the object is made and only grows, except the two marked "now".
 * Plain C, so that any host language can read it; fields are only ever added
 * at the end. */
#pragma once

#include <stdint.h>

typedef struct MutualCounters {
    /* Frames handled and sent. */
    uint64_t udpFramesReceived;    /* valid datagrams from other sockets: logged and handled */
    uint64_t udpFramesSent;        /* datagrams put on the wire: requests, resends, responses, acks */
    uint64_t udpSendFailures;      /* datagrams the socket refused to send */
    uint64_t serialFramesReceived; /* frames cut out of the COM port's bytes */
    uint64_t serialFramesSent;     /* frames handed to the COM port */

    /* Input dropped, by reason (see MutualTraceReason). */
    uint64_t droppedInvalidLength; /* datagrams that are no valid frame of the protocol */
    uint64_t droppedOwnDatagram;   /* datagrams from the engine's own address and port */
    uint64_t droppedTooLong;       /* datagrams longer than 256 bytes */
    uint64_t droppedSerialBytes;   /* serial bytes that formed no frame */

    /* Acknowledgements of received requests. */
    uint64_t acksSent;     /* written, each after its request was delivered */
    uint64_t acksWithheld; /* not written: the request was not delivered, so the device resends */

    /* The application's requests. */
    uint64_t requestsQueued;   /* taken onto a peer's queue */
    uint64_t requestsResent;   /* resends on the retry schedule */
    uint64_t requestsAnswered; /* ended by a matching response */
    uint64_t requestsGivenUp;  /* ended with their retries spent */

    /* Deliveries to the application's window. */
    uint64_t postsRefused;    /* posts the window refused (queue full, window gone) */
    uint64_t outcomesWaiting; /* now: answers and give-ups held until the window takes them */
    uint64_t deepestQueue;    /* the most requests one peer's queue has held */

    /* Packets of the engine's pool. */
    uint64_t packetsMade; /* made so far */
    uint64_t packetsOut;  /* now: lent out (queued, in flight, or held by the application) */

    /* Misuse and limits. */
    uint64_t sendsRefused;          /* sends with null data and a non-zero length */
    uint64_t packetsRefused;        /* returned packets that no pool made, or returned twice */
    uint64_t framesPastPeerLimit;   /* frames from new peers while the peer table was full */
    uint64_t requestsPastPeerLimit; /* requests given up at once: every peer channel busy */
    uint64_t serialWritesFailed;    /* frames the COM port could not write in time */
    uint64_t allocationFailures;    /* frames or requests dropped for want of memory */
    uint64_t logLinesLost;          /* log lines that could not be written (disk full, no folder, ...) */
    uint64_t logLinesOverLimit;     /* log lines not written: the day's file reached its set size */

    /* Sends refused, by reason (MutualSendResult, mutual/outcome.h); null data
     * is sendsRefused above. Nothing of a refused send is sent or kept. */
    uint64_t sendsRefusedNotStarted; /* before start, or once close has begun */
    uint64_t sendsRefusedTooLong;    /* 1024 bytes or more */
    uint64_t sendsRefusedNoMemory;   /* no packet or record could be made */
    uint64_t sendsRefusedPeersBusy;  /* a new peer while every channel of a full peer table is busy */
    uint64_t sendsRefusedQueueFull;  /* the peer's queue was at its set bound (setQueueLimit) */
    uint64_t requestsClosed;         /* requests still queued at close, given up with MUTUAL_OUTCOME_CLOSED */

    /* Acknowledgement on commit (setAckOnCommit). */
    uint64_t acksOnCommit;             /* acknowledgements written when the application committed a request */
    uint64_t deliveriesAwaitingCommit; /* now: delivered requests not yet committed */
    uint64_t repeatsAwaitingCommit;    /* resends delivered while an earlier copy awaited commit */
} MutualCounters;

/* What the trace hook is told: why a datagram or a run of serial bytes was
 * dropped (1 to 4, always), and, once setTraceEvents asked for
 * MUTUAL_TRACE_EXCHANGES, what became of the application's requests and
 * sends (5 to 7). A hook ignores reasons it does not know: more may come. */
typedef enum MutualTraceReason {
    MUTUAL_DROP_INVALID_LENGTH = 1, /* a datagram that is no valid frame */
    MUTUAL_DROP_OWN_DATAGRAM = 2,   /* a datagram from the engine's own socket */
    MUTUAL_DROP_TOO_LONG = 3,       /* a datagram longer than 256 bytes; data holds its first 256 */
    MUTUAL_DROP_SERIAL_BYTES = 4,   /* serial bytes that formed no frame */
    MUTUAL_TRACE_RESENT = 5,        /* a request sent again on its schedule, just before it goes out: ip and
                                       port its peer, data the request, attempt its send number (2 for the
                                       first resend) */
    MUTUAL_TRACE_SEND_FAILED = 6,   /* a datagram the socket refused (a request, a resend, a response or an
                                       acknowledgement): ip and port its peer, data the datagram, error the
                                       system's error code (errno; WSAGetLastError on Windows) */
    MUTUAL_TRACE_NOT_ANSWER = 7     /* a received response that ended none of the application's requests
                                       (it is still delivered): ip and port its sender, data the response,
                                       detail a MutualNotAnswerReason */
} MutualTraceReason;

/* Why a response ended no request (MUTUAL_TRACE_NOT_ANSWER). */
typedef enum MutualNotAnswerReason {
    MUTUAL_NOT_ANSWER_NO_REQUEST = 1,    /* no request is in flight to its sender's address and port */
    MUTUAL_NOT_ANSWER_OTHER_COMMAND = 2, /* the request in flight to its sender has a command type it does not
                                            answer */
    MUTUAL_NOT_ANSWER_NOT_HEAD = 3       /* it answers a request queued behind the one in flight; only the
                                            request in flight can be answered */
} MutualNotAnswerReason;

/* What setTraceEvents hands to the hook, as bits; MUTUAL_TRACE_DROPS alone
 * unless told otherwise. */
enum {
    MUTUAL_TRACE_DROPS = 1,    /* reasons 1 to 4 */
    MUTUAL_TRACE_EXCHANGES = 2 /* reasons 5 to 7 */
};

typedef struct MutualTraceEvent {
    int reason;          /* a MutualTraceReason */
    unsigned long ip;    /* sender, network byte order; 0 for the COM port */
    unsigned short port; /* sender's port, network byte order; the COM number for the COM port */
    const unsigned char* data; /* the bytes the event is about, valid during the call only */
    int length;
    /* Fields after length are 0 where the reason does not set them. */
    int attempt; /* MUTUAL_TRACE_RESENT: the send number of this send, 2 for the first resend */
    int error;   /* MUTUAL_TRACE_SEND_FAILED: the system's error code */
    int detail;  /* MUTUAL_TRACE_NOT_ANSWER: a MutualNotAnswerReason */
} MutualTraceEvent;

/* Called on the engine's own threads for each event, while the engine is busy
 * with it: return quickly, and call no start, close, open or close of a port,
 * and no send, from inside. */
typedef void (*MutualTraceHook)(void* context, const MutualTraceEvent* event);
