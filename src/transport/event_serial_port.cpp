/*
 * Turns the reader's chunks into posted packets: onReceive first completes a frame held from an
 * earlier chunk, then posts whole frames straight from the chunk and holds a cut tail in pending.
 * A posted packet stays out of the pool until recoverPacket brings it back.
 */
#include "transport/event_serial_port.h"

#include <algorithm>
#include <cstring>

#include "platform/window.h"

namespace mutual {

EventSerialPort::EventSerialPort() = default;

EventSerialPort::~EventSerialPort() { port.close(); }

bool EventSerialPort::openPort(unsigned char comNumber, unsigned int baud, HWND hwnd, unsigned long msg) {
    {
        // Set before the port opens, so that the first frame already goes to the new window.
        std::lock_guard<platform::Mutex> guard(targetLock);
        userWnd = hwnd;
        userMsg = msg;
    }
    return port.open(comNumber, baud);
}

bool EventSerialPort::recoverPacket(CPacket* packet) { return packet != nullptr && pool.giveToOwner(packet); }

// A tail left from an earlier opening would otherwise take the first new bytes as its rest.
void EventSerialPort::onPortOpened() { pendingCount = 0; }

void EventSerialPort::onReceive(unsigned char* data, int length) {
    int pos = completePending(data, length);
    while (pos < length) {
        int frameLength = data[pos];
        if (frameLength == 0) {
            ++pos;  // names no frame
        } else if (frameLength > length - pos) {
            // With bytes 3, A, B, 4, C the first three are posted; 4 exceeds the 2 left, so those
            // wait for two more.
            pendingCount = length - pos;
            std::memcpy(pending, data + pos, static_cast<size_t>(pendingCount));
            return;
        } else {
            postFrame(data + pos, frameLength);
            pos += frameLength;
        }
    }
}

// Appends what the held frame still lacks; answers how many bytes of data
// that took.
int EventSerialPort::completePending(const unsigned char* data, int length) {
    if (pendingCount == 0) return 0;
    int frameLength = pending[0];
    // A chunk too short to finish the frame is taken whole, which also ends the loop in onReceive.
    int taken = std::min(frameLength - pendingCount, length);
    std::memcpy(pending + pendingCount, data, static_cast<size_t>(taken));
    pendingCount += taken;
    if (pendingCount == frameLength) {
        postFrame(pending, frameLength);
        pendingCount = 0;
    }
    return taken;
}

void EventSerialPort::postFrame(const unsigned char* frame, int length) {
    CPacket* packet = pool.take(static_cast<unsigned short>(length));
    if (packet == nullptr) return;
    std::memcpy(packet->data, frame, static_cast<size_t>(length));
    packet->length = static_cast<std::uint16_t>(length);
    HWND window;
    UINT message;
    {
        std::lock_guard<platform::Mutex> guard(targetLock);
        window = userWnd;
        message = static_cast<UINT>(userMsg);
    }
    // A message that was not posted has no receiver to return the packet, so it is filed again
    // here.
    if (!platform::postWindowMessage(window, message, 0, reinterpret_cast<LPARAM>(packet))) pool.give(packet);
}

}  // namespace mutual
