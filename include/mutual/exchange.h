// The operations both exchange classes share (CKivMutual, CCustomMutual).
//
// Deliveries: message `msg` posted to the window given to start, wParam 0 for
// a received frame, 1 for a request given up; lParam the CPacket*, which the
// application returns once with recoverPacket. A delivery that cannot be
// posted (no window, full queue) returns its packet to the pool. A window
// whose queue is full (10,000 messages) thus misses frames and give-ups
// alike: keep taking its messages.
//
// Sends copy the bytes and return at once. Lengths of 1024 or more send
// nothing, and so does a send before start or once the engine thread has
// ended after close: such a send leaves nothing behind (its packet is back in
// the pool before the call returns) and such a request is never given up. A
// send made while close is still winding the thread down finds the lines
// closed; a request then joins the queues that a later start takes up.
//   - Null data with length 0 sends an empty frame (an empty datagram; nothing
//     on the COM port). A request of length 0 holds no command type, so no
//     response can match it: it is resent and given up.
//   - 1023 bytes is the longest send; a receiving engine takes datagrams of
//     at most 256 bytes.
//   - Address 0 while no COM port is open sends nothing and logs nothing; a
//     request to it is still resent on schedule and given up (wParam 1).
//   - While the engine's own queue is full (10,000 sends it has not handed
//     to the wire yet), further sends are dropped like sends after close.
//
// recoverPacket: exactly once per delivered packet, on the object that
// delivered it; null is ignored. A packet returned twice is refused (the
// pool counts it and never hands a packet out twice), and one returned to
// another object goes back to the pool of the object that delivered it.
// Packets still held when the object is destroyed are freed with it and
// must not be used or returned afterwards.
//
// start, close: a second start while running opens the log again and
// switches deliveries to the new window, on the same thread; a start after
// close starts a new thread. close on an object that is not running, or a
// second close, does nothing. Requests queued at close stay queued: a later
// start resends or gives them up, destruction drops them without a give-up.
#pragma once
