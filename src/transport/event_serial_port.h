// A serial port that cuts its bytes into length-prefixed frames and posts
// each one in a pooled packet to the application's window. What the
// application sends goes through the port's output queue (SerialPort::write).
// The port is a member; this object is its sink.
#pragma once

#include <cstdint>
#include <mutex>

#include "mutual/win_types.h"
#include "platform/messages.h"
#include "platform/thread.h"
#include "support/packet_pool.h"
#include "transport/serial_port.h"

namespace mutual {

class EventSerialPort : private SerialSink {
public:
    static constexpr unsigned long kDefaultMessage = WM_USER + 103;
    static constexpr int kMaxFrame = 255;

    EventSerialPort();
    // Stops the reader before the pool and the splitter go.
    virtual ~EventSerialPort();

    // Sets the window and message of later frames (even when already open),
    // then opens the port.
    bool openPort(unsigned char port, unsigned int baud, HWND hwnd, unsigned long msg);
    bool recoverPacket(CPacket* packet);
    // The port's own operations (SerialPort).
    bool close() { return port.close(); }
    bool isOpen() const { return port.isOpen(); }
    unsigned char getSerialId() const { return port.getSerialId(); }
    void write(const unsigned char* data, int length) { port.write(data, length); }

    PacketPool pool;

protected:
    // The frame splitter: the first byte of a frame is its total length (1 to
    // 255). A frame cut at the end of a chunk is completed by the next one; a
    // length byte of 0 is skipped.
    //
    // Not the engines' SerialReassembler, on purpose: these frames carry no
    // check, so there is nothing to resynchronise on, every byte counts as
    // the start of the next frame, and a chunk that is a whole frame by
    // itself completes a frame held before it instead of dropping it. The
    // reassembler's rules (the full check, the search after noise, the whole
    // chunk that drops what is held) would change what this port delivers.
    void onReceive(unsigned char* data, int length) override;
    void onPortOpened() override;

private:
    int completePending(const unsigned char* data, int length);
    void postFrame(const unsigned char* frame, int length);

    platform::Mutex targetLock;  // keeps window and message a pair
    HWND userWnd = nullptr;
    unsigned long userMsg = kDefaultMessage;

    // Reader thread only: the start of a frame whose rest has not come yet.
    // It holds less than one frame, so never more than kMaxFrame - 1 bytes.
    std::uint8_t pending[kMaxFrame];
    int pendingCount = 0;

    SerialPort port{*this};  // last: its reader stops before the rest goes
};

}  // namespace mutual
