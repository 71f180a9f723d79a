// One serial port with a reader thread that hands every received byte to
// onReceive, in chunks of at most 1024.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/serial_device.h"

namespace mutual {

class CSerialPort {
public:
    static constexpr int kChunkSize = 1024;

    CSerialPort();
    // Closes the port. A derived class that overrides onReceive calls
    // stopReader() first in its own destructor.
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Opens COM serialId at baudRate (8N1, DTR raised, both queues purged)
    // and starts the reader. serialId is kept even when the open fails.
    // Already open: true, nothing changes.
    bool open(unsigned char serialId, unsigned int baudRate);
    // Stops the reader and closes the device. Always true. From any other
    // thread it waits for the reader to end (hold no lock that onReceive
    // takes). From onReceive it does not wait: the device is closed at once
    // and the reader ends when onReceive returns.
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
    // Runs inside open once the device is open and before the reader starts:
    // the place to forget bytes held from an earlier opening. No reader runs
    // meanwhile. It must not call open or close.
    virtual void onPortOpened();
    // Stops the reader and closes the port; a derived class calls it first in
    // its destructor so that onReceive never runs on a half-destroyed object.
    void stopReader();

private:
    // closed and open are what they say; busy: a thread is joining a reader
    // with the lock released, and everyone else waits for it.
    enum class Phase { closed, open, busy };

    void readLoop();
    bool onReaderThread() const;
    bool settle(std::unique_lock<std::mutex>& guard);
    void joinReader(std::unique_lock<std::mutex>& guard);
    void releaseDevice();

    std::atomic<bool> stopRequested{false};
    std::atomic<unsigned char> serialId{0};
    std::atomic<bool> opened{false};
    platform::SerialDevice device;

    std::mutex lifecycleLock;  // guards phase, reader and readerId; never held while joining
    std::condition_variable phaseChanged;
    Phase phase = Phase::closed;
    std::thread reader;
    std::thread::id readerId;  // stays set until the reader has been joined

    std::mutex writeLock;  // one write at a time; the device is closed only under it
};

}  // namespace mutual
