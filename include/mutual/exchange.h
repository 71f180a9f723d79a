// The operations both exchange classes share (CKivMutual, CCustomMutual).
//
// Deliveries: message `msg` posted to the window given to start, wParam 0 for
// a received frame, 1 for a request given up; lParam the CPacket*, which the
// application returns once with recoverPacket. A delivery that cannot be
// posted (no window, full queue) returns its packet to the pool.
//
// Sends copy the bytes and return at once. Lengths of 1024 or more send
// nothing. A send before start or after close sends nothing.
#pragma once
