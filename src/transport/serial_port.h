// One serial port with a reader thread that hands every received byte to
// its sink's onReceive, in chunks of at most 1024, and a writer thread that drains the
// port's output queue onto the line, the frames that wait together in one
// write. write() never waits for the line: while nothing waits in the queue
// it writes what the line takes at once and queues the rest, so no caller
// ever blocks: a line that stops taking bytes costs the frames that cannot
// go out in time (counted by writesFailed), never a blocked thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/serial_device.h"
#include "platform/thread.h"
#include "transport/serial_output.h"

namespace mutual {

// What a serial port reports to its owner, on the port's reader thread.
class SerialSink {
public:
    // A chunk of 1 to 1024 bytes; data is valid only during the call.
    virtual void onReceive(unsigned char* data, int length) = 0;
    // Asked by the reader before each read: false holds the bytes in the
    // line (its own flow control and the device's resends take over) until
    // it answers true again. Runs without any lock of the port.
    virtual bool inputWanted() { return true; }
    // Runs inside open once the device is open and before the reader starts:
    // the place to forget bytes held from an earlier opening. No reader runs
    // meanwhile. It must not call open or close.
    virtual void onPortOpened() {}

protected:
    ~SerialSink() = default;
};

// The owner (the sink) stops the port (close) before it goes away itself:
// the reader reports to the sink until close has returned.
class SerialPort {
public:
    static constexpr int kChunkSize = 1024;
    // Bytes that the output queue holds at most.
    static constexpr int kOutputCapacity = 64 * 1024;
    // What a frame may take beyond its time on the wire at the line's rate
    // (and that of the bytes queued before it) before it counts as not sent.
    static constexpr int kFrameTimeoutMs = 1000;
    // How long close lets what is queued go out before it gives up on it.
    static constexpr int kCloseDrainMs = 800;
    // How often a reader that holds the line asks inputWanted() again.
    static constexpr int kHoldCheckMs = 1;

    explicit SerialPort(SerialSink& sink);
    // Closes the port.
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens COM serialId at baudRate (8N1, DTR raised, both queues purged)
    // and starts the reader and the writer. serialId is kept even when the
    // open fails. Already open: true, nothing changes.
    bool open(unsigned char serialId, unsigned int baudRate);
    // Stops the reader, lets what is queued go out for at most
    // kCloseDrainMs (what the reader writes before it ends included), drops
    // the rest (counted in writesFailed) and closes the device: it returns
    // within about a second whatever the line does. Always true. From any
    // other thread it waits for the reader to end (hold no lock that
    // onReceive takes). From onReceive it does not wait for the reader: it
    // ends when onReceive returns.
    bool close();
    bool isOpen() const;
    unsigned char getSerialId() const;
    // Writes the frame, or what the line takes of it at once, and queues a
    // copy of the rest; returns at once. Frames go out whole and in the order
    // of the writes, from any threads. Nothing
    // happens on a closed port. A frame that does not fit in the queue, or
    // that the line does not take in time, is not sent and is counted.
    void write(const unsigned char* data, int length);
    // Queues count frames at once, frame i being lengths[i] bytes of data in
    // turn, each as write() would; the writer is woken once for them all.
    void writeFrames(const unsigned char* data, const int* lengths, int count);
    // Frames not sent since construction: refused by a full queue, timed out
    // or failed on the line, or dropped by close.
    std::uint64_t writesFailed() const;

private:
    using Clock = SerialOutput::Clock;

    // closed and open are what they say; busy: a thread is joining a reader
    // with the lock released, and everyone else waits for it.
    enum class Phase { closed, open, busy };

    void readLoop();
    bool queueFrame(const unsigned char* data, int length);
    int writeAtOnce(const unsigned char* data, const int* lengths, int count);
    void writeLoop();
    bool onReaderThread() const;
    bool settle(std::unique_lock<platform::Mutex>& guard);
    void joinReader(std::unique_lock<platform::Mutex>& guard);
    bool startWriter(unsigned int baudRate);
    void finishOutput(Clock::time_point deadline);
    Clock::duration wireTime(std::size_t bytes) const;

    SerialSink& sink;
    std::atomic<bool> stopRequested{false};
    std::atomic<unsigned char> serialId{0};
    std::atomic<bool> opened{false};
    std::atomic<std::uint64_t> failedWrites{0};
    platform::SerialDevice device;

    platform::Mutex lifecycleLock;  // guards phase, reader and readerId; never held while joining
    platform::ConditionVariable phaseChanged;
    Phase phase = Phase::closed;
    platform::Thread reader;
    platform::ThreadId readerId = 0;  // stays set until the reader has been joined
    platform::Thread writer;        // started by open, joined by close

    platform::Mutex holdLock;  // only for the reader's wait while it holds the line
    platform::ConditionVariable holdEnded;

    platform::Mutex outputLock;  // guards output, accepting, writerStop and lineBaud
    platform::ConditionVariable outputChanged;
    SerialOutput output{kOutputCapacity};
    bool accepting = false;  // open, and close has not begun to drain
    bool writerStop = false;
    unsigned int lineBaud = 9600;
    std::vector<std::uint8_t> writerFrame;  // the writer's copy of the frame it sends
};

}  // namespace mutual
