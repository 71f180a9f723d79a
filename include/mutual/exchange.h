// The operations both exchange classes share (CKivMutual, CCustomMutual).
//
// Deliveries: message `msg` posted to the window given to start, wParam 0 for
// a received frame, 1 for a request given up; lParam the CPacket*, which the
// application returns once with recoverPacket.
//   - The outcome of one of the application's own requests (the response that
//     answered it, or its give-up) is never lost: while the window's queue is
//     full (10,000 messages) it waits in the engine and is posted again on
//     each 100 ms pass, in order, before any later delivery. Once the window
//     is destroyed, what waits goes back to the pool.
//   - Any other received frame that cannot be posted (no window, full queue)
//     returns its packet to the pool and is counted (postsRefused).
//
// Acknowledgements (Kiv): a received request is acknowledged only after its
// delivery was posted, by the thread that received it (the engine thread for
// UDP, the serial reader for the COM port), so that the device never believes
// the host has an event the application will not see. A request received
// before start, without a window, or while the window is full is not
// acknowledged: its device sends it again. Command type 0x80 is the
// acknowledgement of a 0x00 or 0x80 request: it is matched as a response and
// never acknowledged, so two engines never answer each other without end.
//
// Counters and trace (mutual/counters.h): getCounters reads what the object
// has done and refused, at any time; setTraceHook hands over every datagram
// or run of serial bytes it drops, with the reason.
//
// Serial frames: a frame taken from the COM port has passed its protocol's
// full check however its bytes arrived (Kiv: its checksum, also when one read
// is the whole frame; custom: marks, length and protocol type); a datagram's
// Kiv checksum is not tested. After bytes that form no frame, the next frame
// that passes is found among the bytes held; the skipped bytes are counted
// (droppedSerialBytes) and traced. A frame that follows one taken is waited
// for whole, however many reads it needs.
//
// Sends copy the bytes and return at once: a request goes onto its peer's
// queue (and, first in it, onto the wire), a response onto the wire, on the
// caller's thread, under the object's lock; nothing stands in between that
// could drop a send. The checked calls (sendRequest, sendResponse; in C every
// send) answer whether the send was taken (mutual/outcome.h); a refused send
// sends and keeps nothing and is counted by its reason (MutualCounters):
//   - before start, and from the moment close begins: not started, every
//     time (sendsRefusedNotStarted);
//   - 1024 bytes or more: too long (sendsRefusedTooLong); 1023 is the longest
//     send, and a receiving engine takes datagrams of at most 256 bytes;
//   - null data with a non-zero length (sendsRefused); null data with length
//     0 sends an empty frame (an empty datagram; nothing on the COM port). A
//     request of length 0 holds no command type, so no response can match
//     it: it is resent and given up;
//   - no memory for the packet (sendsRefusedNoMemory);
//   - a new peer while the peer table is full and every channel busy
//     (sendsRefusedPeersBusy), or the peer's queue at the bound set with
//     setQueueLimit, none by default (sendsRefusedQueueFull). The unchecked
//     sendReq gives such a request up at once (wParam 1) instead, since its
//     caller sees no answer.
//   - Address 0 while no COM port is open sends nothing and logs nothing; a
//     request to it is still resent on schedule and given up (wParam 1).
//
// Request outcomes (opt-in): sendRequest numbers each request it takes with
// retries > 0 (never 0; the number wraps). Exactly one delivery ends it and
// carries its number, read with getDeliveryInfo while the packet is held:
// the matching response (wParam 0, MUTUAL_OUTCOME_ANSWERED), or the request
// itself given up (wParam 1, MUTUAL_OUTCOME_GIVEN_UP once its retries are
// spent, MUTUAL_OUTCOME_CLOSED when close ended it), with the number of sends
// and the time since the call. Requests sent with sendReq carry no number;
// their deliveries are what they were.
//
// close: every request still queued (the one in flight included) is given
// up at once with wParam 1 (outcome MUTUAL_OUTCOME_CLOSED, requestsClosed),
// so that none is left in no state; a later start begins with empty queues.
//
// Acknowledgement on commit (setAckOnCommit, off by default; Kiv requests):
// a received request is delivered marked awaitingCommit and acknowledged only
// when the application commits its packet (commitPacket, which then gives
// the packet back as recoverPacket does). A request never committed is never
// acknowledged, so its device sends it again; a resend that arrives while an
// earlier copy (the same bytes from the same peer) is delivered and not yet
// committed is delivered too, marked repeat, and committing it acknowledges
// it again. Returning such a packet with recoverPacket gives it back
// unacknowledged.
//   - The COM port never holds the engine up: a frame for it goes to the
//     port's output queue (64 KiB), which the port's own writer drains. A
//     frame that does not fit, or that the line does not take within about
//     a second beyond its time on the wire, is lost like a datagram; a
//     request is then resent on its schedule.
//
// openSerial's baud rate: any rate above 0; a rate outside the system's table is
// set as a custom rate where the system has them (Linux). closeSerial and
// close let the queued serial output go out for at most 0.8 s and return
// within about a second whatever the line does. No socket, COM port or log
// file of the library is inherited by a child process.
//
// Peers: the object keeps a channel per peer, at most 65,536 of them
// (setPeerLimit). Past the limit a frame from a new peer is still logged,
// acknowledged and delivered (framesPastPeerLimit counts it); a request to a
// new peer takes the channel idle longest, or, when every channel has
// requests queued, is given up at once (requestsPastPeerLimit). Memory stays
// bounded whatever number of sources a flood spoofs.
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
// second close, does nothing. Requests queued at close are given up (see
// above); destroying a running object without close drops them without a
// give-up, since its window is cleared first.
//
// openSerial: COM numbers 1 to 255; any other is refused (false), never cut
// to its low bits. A line that hung up (adapter unplugged, far end closed)
// leaves the port open on the dead line, and openSerial then answers true
// and changes nothing: closeSerial, then openSerial once the device is back.
#pragma once
