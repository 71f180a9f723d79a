// A COM port whose received bytes are cut into length-prefixed frames (the
// first byte of a frame is its total length) and posted, each in a pooled
// CPacket, to the application's window with wParam 0. A frame cut between two
// reads is completed by the next one; a length byte of 0 is skipped. A frame
// that cannot be posted (no window, full queue) goes back to the pool.
#pragma once

#include "mutual/export.h"
#include "mutual/packet.h"
#include "mutual/win_types.h"

namespace mutual { class CEventSerialPort; }

class MUTUAL_API CEventSerial {
public:
    CEventSerial();
    // Closes the port, then frees every packet of the port's pool, including
    // packets the application still holds.
    ~CEventSerial();
    CEventSerial(const CEventSerial&) = delete;
    CEventSerial& operator=(const CEventSerial&) = delete;

    // Sets the window and message of later frames (even when already open),
    // then opens COM port `port` at `baud`, 8 data bits, no parity.
    bool open(unsigned char port, unsigned int baud, HWND hwnd, unsigned long msg);
    bool close();
    bool isOpen();
    // Writes the bytes as they are; nothing on a closed port.
    void send(unsigned char* data, int length);
    unsigned char getSerialId();
    // Gives back a delivered packet; exactly once per packet, on this object;
    // null is ignored. A second return of the same packet is the caller's
    // fault and is not detected: the pool would hand the packet out twice.
    void recoverPacket(CPacket* packet);

private:
    mutual::CEventSerialPort* impl;
};
