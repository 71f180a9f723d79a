/* Receive workers: how many threads, each with a socket of its own on the
 * exchange object's one UDP port, receive, acknowledge, match and resend
 * for it. Every peer (address and port) is always served by the same
 * worker, so its order, its matching and its acknowledgements are those of
 * one engine; the daily log is one file of whole lines from all of them.
 * One worker, the default, is one engine thread and one socket. More than
 * one needs a system that steers each sender to one socket of a shared port
 * (Linux); elsewhere only 1 is taken. Plain C, for the C interface too. */
#pragma once

#define MUTUAL_MAX_RECEIVE_WORKERS 64

typedef enum MutualWorkersResult {
    MUTUAL_WORKERS_SET = 0,           /* taken: the next start runs that many */
    MUTUAL_WORKERS_INVALID = 1,       /* 0, or more than MUTUAL_MAX_RECEIVE_WORKERS */
    MUTUAL_WORKERS_NOT_SUPPORTED = 2, /* more than 1 where the system cannot steer senders to sockets */
    MUTUAL_WORKERS_STARTED = 3,       /* the object runs: set it before start, or after close has ended it */
    MUTUAL_WORKERS_NO_MEMORY = 4
} MutualWorkersResult;
