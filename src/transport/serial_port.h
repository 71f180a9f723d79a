// One serial port with a reader thread that hands every received byte to
// onReceive, in chunks of at most 1024.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/serial_device.h"

namespace mutual {

class CSerialPort {
public:
    static constexpr int kChunkSize = 1024;

    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Opens COM serialId at baudRate (8N1, DTR raised) and starts the reader.
    // Already open: true, nothing changes.
    bool open(unsigned char serialId, unsigned int baudRate);
    // Stops and joins the reader, then closes the device. Always true. Not
    // from the reader thread itself (onReceive).
    bool close();
    bool isOpen() const;
    unsigned char getSerialId() const;
    // Writes the bytes; returns when written or after at most 5 s. Writes
    // from several threads are serialised.
    void write(const unsigned char* data, int length);

protected:
    // A chunk of 1 to 1024 bytes, on the reader thread; data is valid only
    // during the call.
    virtual void onReceive(unsigned char* data, int length);
    // Stops the reader; a derived class calls it first in its destructor so
    // that onReceive never runs on a half-destroyed object.
    void stopReader();

private:
    void readLoop();

    std::atomic<bool> stopRequested{false};
    std::atomic<unsigned char> serialId{0};
    std::atomic<bool> opened{false};
    platform::SerialDevice device;
    std::thread reader;
    std::mutex writeLock;
    std::mutex openLock;
};

}  // namespace mutual
