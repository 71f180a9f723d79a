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
// Sends copy the bytes and return at once. Lengths of 1024 or more send
// nothing, and so does a send before start or once the engine thread has
// ended after close: such a send leaves nothing behind (its packet is back in
// the pool before the call returns) and such a request is never given up. A
// send made while close is still winding the thread down finds the lines
// closed; a request then joins the queues that a later start takes up.
//   - Null data with a non-zero length sends nothing and is counted
//     (sendsRefused).
//   - Null data with length 0 sends an empty frame (an empty datagram; nothing
//     on the COM port). A request of length 0 holds no command type, so no
//     response can match it: it is resent and given up.
//   - 1023 bytes is the longest send; a receiving engine takes datagrams of
//     at most 256 bytes.
//   - Address 0 while no COM port is open sends nothing and logs nothing; a
//     request to it is still resent on schedule and given up (wParam 1).
//   - While the engine's own queue is full (10,000 sends it has not handed
//     to the wire yet), further sends are dropped like sends after close.
//   - The COM port never holds the engine up: a frame for it goes to the
//     port's output queue (64 KiB), which the port's own writer drains. A
//     frame that does not fit, or that the line does not take within about
//     a second beyond its time on the wire, is lost like a datagram; a
//     request is then resent on its schedule.
//
// openSerial: any baud rate above 0; a rate outside the system's table is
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
// second close, does nothing. Requests queued at close stay queued: a later
// start resends or gives them up, destruction drops them without a give-up.
#pragma once
