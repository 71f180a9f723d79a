#include "transport/serial_port.h"

#include <new>

namespace mutual {
namespace {

// A byte on the wire: start bit, 8 data bits and up to two stop bits.
constexpr std::uint64_t kBitsPerByte = 11;

int msUntil(platform::MonotonicClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::MonotonicClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

SerialPort::SerialPort(SerialSink& sink) : sink(sink) {}

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(unsigned char id, unsigned int baudRate) {
    std::unique_lock<platform::Mutex> guard(lifecycleLock);
    if (!settle(guard)) return false;
    if (phase == Phase::open) return true;
    serialId = id;
    if (!device.open(id, baudRate)) return false;
    sink.onPortOpened();
    stopRequested = false;
    if (!startWriter(baudRate)) {
        device.close();
        return false;
    }
    // A reader that closed the port from onReceive and opens it again simply
    // goes on reading the new device once onReceive returns.
    if (!onReaderThread()) {
        if (!reader.start([this] { readLoop(); })) {
            finishOutput(Clock::now());
            device.close();
            return false;
        }
        readerId = reader.id();
    }
    opened = true;
    phase = Phase::open;
    return true;
}

bool SerialPort::close() {
    std::unique_lock<platform::Mutex> guard(lifecycleLock);
    if (!settle(guard) || phase == Phase::closed) return true;
    const Clock::time_point drainDeadline = Clock::now() + std::chrono::milliseconds(kCloseDrainMs);
    const bool calledByReader = onReaderThread();
    phase = Phase::busy;
    platform::Thread finishedReader = calledByReader ? platform::Thread() : std::move(reader);
    guard.unlock();

    // The reader ends first, so that what it writes on its way out (an
    // acknowledgement) still goes out with the rest.
    {
        std::lock_guard<platform::Mutex> hold(holdLock);
        stopRequested = true;
    }
    holdEnded.notify_all();
    device.cancel();
    if (finishedReader.joinable()) finishedReader.join();
    finishOutput(drainDeadline);

    guard.lock();
    if (!calledByReader) readerId = 0;
    device.close();
    opened = false;
    phase = Phase::closed;
    phaseChanged.notify_all();
    return true;
}

bool SerialPort::isOpen() const { return opened; }

unsigned char SerialPort::getSerialId() const { return serialId; }

void SerialPort::write(const unsigned char* data, int length) { writeFrames(data, &length, 1); }

void SerialPort::writeFrames(const unsigned char* data, const int* lengths, int count) {
    if (data == nullptr || lengths == nullptr) return;
    bool queued = false;
    {
        std::lock_guard<platform::Mutex> guard(outputLock);
        int written = writeAtOnce(data, lengths, count);
        for (int i = 0; i < count; ++i) {
            const int length = lengths[i];
            if (length <= 0) continue;
            if (written < length) {
                // The rest of a frame the line took in part goes first.
                queued = queueFrame(data + written, length - written) || queued;
                written = 0;
            } else {
                written -= length;
            }
            data += length;
        }
    }
    if (queued) outputChanged.notify_all();
}

// Guarded by outputLock. While nothing waits in the queue the writer is
// idle, and the line may take the frames at once, without a thread switch;
// a frame too large for the queue stops it, so that it is still refused.
// Answers the bytes written.
int SerialPort::writeAtOnce(const unsigned char* data, const int* lengths, int count) {
    if (!accepting || !output.empty()) return 0;
    int total = 0;
    for (int i = 0; i < count; ++i) {
        if (lengths[i] > kOutputCapacity) break;
        if (lengths[i] > 0) total += lengths[i];
    }
    return total > 0 ? device.writeNow(data, total) : 0;
}

// Guarded by outputLock.
bool SerialPort::queueFrame(const unsigned char* data, int length) {
    if (!accepting) {
        if (opened) ++failedWrites;  // the port is closing: too late to go out
        return false;
    }
    const auto size = static_cast<std::size_t>(length);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(kFrameTimeoutMs) + wireTime(output.bytes() + size);
    if (!output.push(data, size, deadline)) {
        ++failedWrites;
        return false;
    }
    return true;
}

std::uint64_t SerialPort::writesFailed() const { return failedWrites; }

void SerialPort::readLoop() {
    unsigned char buffer[kChunkSize];
    while (!stopRequested) {
        if (!sink.inputWanted()) {
            std::unique_lock<platform::Mutex> guard(holdLock);
            holdEnded.wait_until(guard, Clock::now() + std::chrono::milliseconds(kHoldCheckMs),
                                 [this] { return stopRequested.load(); });
            continue;
        }
        int count = device.waitAndRead(buffer, kChunkSize);
        if (count < 0) break;
        if (count > 0 && !stopRequested) sink.onReceive(buffer, count);
    }
}

// Sends the oldest frames that wait, in one write with the lock released;
// a frame whose time is up is dropped without being started.
void SerialPort::writeLoop() {
    std::unique_lock<platform::Mutex> guard(outputLock);
    for (;;) {
        outputChanged.wait(guard, [this] { return writerStop || !output.empty(); });
        if (writerStop) return;
        Clock::time_point deadline;
        std::size_t frames = 0;
        const std::size_t length = output.frontRun(writerFrame.data(), writerFrame.size(), &frames, &deadline);
        guard.unlock();
        const int left = msUntil(deadline);
        if (left <= 0) frames = 1;  // only the oldest is due; the rest may still go
        const bool sent = left > 0 && device.write(writerFrame.data(), static_cast<int>(length), left);
        guard.lock();
        output.pop(frames);
        if (!sent) failedWrites += frames;
        outputChanged.notify_all();  // close may be waiting for the queue to empty
    }
}

bool SerialPort::onReaderThread() const { return readerId == platform::currentThreadId(); }

// Waits while another thread opens or closes, and joins a reader that closed
// the port from onReceive. False on the reader that another thread is
// joining right now: it must return from onReceive, not wait.
bool SerialPort::settle(std::unique_lock<platform::Mutex>& guard) {
    for (;;) {
        if (phase == Phase::busy) {
            if (onReaderThread()) return false;
            phaseChanged.wait(guard);
        } else if (phase == Phase::closed && reader.joinable() && !onReaderThread()) {
            joinReader(guard);
            phase = Phase::closed;
            phaseChanged.notify_all();
        } else {
            return true;
        }
    }
}

void SerialPort::joinReader(std::unique_lock<platform::Mutex>& guard) {
    phase = Phase::busy;
    platform::Thread finished = std::move(reader);
    guard.unlock();
    if (finished.joinable()) finished.join();
    guard.lock();
    readerId = 0;
}

// Runs in open, while no writer runs.
bool SerialPort::startWriter(unsigned int baudRate) {
    try {
        writerFrame.resize(kOutputCapacity);
    } catch (const std::bad_alloc&) {
        return false;
    }
    {
        std::lock_guard<platform::Mutex> guard(outputLock);
        output.clear();
        lineBaud = baudRate;
        writerStop = false;
        accepting = true;
    }
    if (!writer.start([this] { writeLoop(); })) {
        std::lock_guard<platform::Mutex> guard(outputLock);
        accepting = false;
        return false;
    }
    return true;
}

// Takes no more writes, lets the queue and then the driver empty until
// deadline, stops the writer and counts what is left as not sent. What the
// driver could not send by then is thrown away, so that closing the device
// does not wait for it.
void SerialPort::finishOutput(Clock::time_point deadline) {
    bool drained;
    {
        std::unique_lock<platform::Mutex> guard(outputLock);
        accepting = false;
        drained = outputChanged.wait_until(guard, deadline, [this] { return output.empty(); });
    }
    if (!drained || !device.waitUntilSent(msUntil(deadline))) device.discardOutput();
    device.cancelWrites();
    {
        std::lock_guard<platform::Mutex> guard(outputLock);
        writerStop = true;
    }
    outputChanged.notify_all();
    if (writer.joinable()) writer.join();
    std::lock_guard<platform::Mutex> guard(outputLock);
    failedWrites += output.frameCount();
    output.clear();
}

// Guarded by outputLock.
SerialPort::Clock::duration SerialPort::wireTime(std::size_t bytes) const {
    const std::uint64_t baud = lineBaud > 0 ? lineBaud : 1;
    return std::chrono::microseconds(static_cast<std::uint64_t>(bytes) * kBitsPerByte * 1000000 / baud);
}

}  // namespace mutual
