// The strongest raw program with the exchange objects' thread structure: the
// ping-pong of blockingPingPong, but each end split as the library splits it
// into an application thread and a thread that owns the socket, the request
// and every delivery handed over between them. It measures what the hand-offs
// alone cost, which no design that delivers on the application's own thread
// can avoid.
#pragma once

namespace bench {

// Round trips per second for seconds: the host's application thread hands
// each request to its socket thread (an eventfd that thread polls beside its
// socket) and sleeps until the answer is handed back (a condition variable);
// the device's socket thread blocks in recv, hands each request to the
// device's application thread (a condition variable), sends the ackSize-byte
// acknowledgement, then wakes that thread. Over 127.0.0.1.
// How the program hands over. Four: as above. Three: the host's application
// thread sends each request itself (the library's sends since they left the
// engine thread) and both socket threads block in recv: three hand-overs on
// the path of a trip instead of four. ThreeWaitingInPoll: the same, but each
// socket thread waits in poll() on its socket beside an eventfd before it
// reads, as a thread that serves more than its socket must (the library's
// engine thread serves posts and timers too).
enum class HandOvers { Four, Three, ThreeWaitingInPoll };
double handedOverPingPong(int requestSize, int ackSize, double seconds, HandOvers handOvers = HandOvers::Four);

}  // namespace bench
