/* What became of a send, and what a delivery ends: the answers of the
 * checked send calls and the record an application may read for each
 * delivered packet. Plain C, so that any host language can read it; values
 * and fields are only ever added at the end. */
#pragma once

#include <stdint.h>

/* The answer of a checked send (sendRequest, sendResponse; the C interface
 * maps it to a MutualStatus). 0: the send was taken and will be carried out;
 * anything else: nothing was sent, nothing is left behind, and the refusal
 * is counted by its reason. */
typedef enum MutualSendResult {
    MUTUAL_SEND_TAKEN = 0,
    MUTUAL_SEND_NOT_STARTED = 1, /* before start, or once close has begun */
    MUTUAL_SEND_TOO_LONG = 2,    /* 1024 bytes or more */
    MUTUAL_SEND_NULL_DATA = 3,   /* null data with a non-zero length */
    MUTUAL_SEND_NO_MEMORY = 4,   /* no packet or queue entry could be made */
    MUTUAL_SEND_PEERS_BUSY = 5,  /* a new peer while the peer table is full and every channel is busy */
    MUTUAL_SEND_QUEUE_FULL = 6   /* the peer's queue holds as many requests as its set bound */
} MutualSendResult;

/* How one of the application's requests ended. */
typedef enum MutualOutcome {
    MUTUAL_OUTCOME_NONE = 0,     /* the delivery ends no request of the application */
    MUTUAL_OUTCOME_ANSWERED = 1, /* the delivered frame is the response that answered it */
    MUTUAL_OUTCOME_GIVEN_UP = 2, /* its retries were spent without an answer (wParam 1) */
    MUTUAL_OUTCOME_CLOSED = 3    /* close ended it before an answer (wParam 1) */
} MutualOutcome;

/* What a delivered packet carries beside its bytes, read with
 * getDeliveryInfo (mutual_exchange_get_delivery_info) while the application
 * holds the packet. */
typedef struct MutualDeliveryInfo {
    uint32_t requestId; /* the request this delivery ends, as its send call numbered it; 0 for none */
    int outcome;        /* a MutualOutcome */
    uint32_t sends;     /* how many times the request went out before it ended */
    uint32_t elapsedMs; /* from the send call to the outcome */
    /* Received requests under acknowledgement on commit (setAckOnCommit). */
    int awaitingCommit; /* 1: acknowledged only once the application commits this packet */
    int repeat;         /* 1: a resend of a request whose earlier copy is delivered and not yet committed */
} MutualDeliveryInfo;
