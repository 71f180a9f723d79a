// A COM port whose received bytes are cut into length-prefixed frames (the
// first byte of a frame is its total length) and posted, each in a pooled
// CPacket, to the application's window with wParam 0. A frame cut between two
// reads is completed by the next one; a length byte of 0 is skipped. A frame
// that cannot be posted (no window, full queue) goes back to the pool.
#pragma once

#include "mutual/export.h"
#include "mutual/packet.h"
#include "mutual/win_types.h"

namespace mutual { class EventSerialPort; }

class MUTUAL_API CEventSerial {
public:
    CEventSerial();
    // Closes the port, then frees every packet of the port's pool, including
    // packets the application still holds.
    ~CEventSerial();
    CEventSerial(const CEventSerial&) = delete;
    CEventSerial& operator=(const CEventSerial&) = delete;

    // Sets the window and message of later frames (even when already open),
    // then opens COM port `port` at `baud`, 8 data bits, no parity. Any rate
    // above 0: one outside the system's table is set as a custom rate where
    // the system has them (Linux).
    bool open(unsigned char port, unsigned int baud, HWND hwnd, unsigned long msg);
    // Lets what send queued go out for at most 0.8 s, then closes: it
    // returns within about a second whatever the line does.
    bool close();
    bool isOpen();
    // Queues a copy of the bytes as they are and returns at once; the port's
    // writer sends them whole and in order. Nothing on a closed port. Bytes
    // that do not fit in the 64 KiB queue, or that the line does not take
    // within about a second beyond their time on the wire, are dropped.
    void send(unsigned char* data, int length);
    unsigned char getSerialId();
    // Gives back a delivered packet; exactly once per packet, on this object;
    // null is ignored. A packet returned twice, or one this object never
    // delivered, is refused and left untouched.
    void recoverPacket(CPacket* packet);
    // recoverPacket that answers: false for null and for a refused packet.
    bool givePacketBack(CPacket* packet);

private:
    mutual::EventSerialPort* impl;
};
