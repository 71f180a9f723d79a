#include "transport/serial_port.h"

#include <system_error>

namespace mutual {

CSerialPort::CSerialPort() = default;

CSerialPort::~CSerialPort() { close(); }

bool CSerialPort::open(unsigned char id, unsigned int baudRate) {
    std::unique_lock<std::mutex> guard(lifecycleLock);
    if (!settle(guard)) return false;
    if (phase == Phase::open) return true;
    serialId = id;
    if (!device.open(id, baudRate)) return false;
    onPortOpened();
    stopRequested = false;
    // A reader that closed the port from onReceive and opens it again simply
    // goes on reading the new device once onReceive returns.
    if (!onReaderThread()) {
        try {
            reader = std::thread(&CSerialPort::readLoop, this);
        } catch (const std::system_error&) {
            releaseDevice();
            return false;
        }
        readerId = reader.get_id();
    }
    opened = true;
    phase = Phase::open;
    return true;
}

bool CSerialPort::close() {
    std::unique_lock<std::mutex> guard(lifecycleLock);
    if (!settle(guard) || phase == Phase::closed) return true;
    stopRequested = true;
    device.cancel();
    if (!onReaderThread()) joinReader(guard);
    releaseDevice();
    opened = false;
    phase = Phase::closed;
    phaseChanged.notify_all();
    return true;
}

void CSerialPort::stopReader() { close(); }

bool CSerialPort::isOpen() const { return opened; }

unsigned char CSerialPort::getSerialId() const { return serialId; }

void CSerialPort::write(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return;
    std::lock_guard<std::mutex> guard(writeLock);
    if (device.isOpen()) (void)device.write(data, length);
}

void CSerialPort::onReceive(unsigned char*, int) {}

void CSerialPort::onPortOpened() {}

void CSerialPort::readLoop() {
    unsigned char buffer[kChunkSize];
    while (!stopRequested) {
        int count = device.waitAndRead(buffer, kChunkSize);
        if (count < 0) break;
        if (count > 0 && !stopRequested) onReceive(buffer, count);
    }
}

bool CSerialPort::onReaderThread() const { return readerId == std::this_thread::get_id(); }

// Waits while another thread opens or closes, and joins a reader that closed
// the port from onReceive. False on the reader that another thread is
// joining right now: it must return from onReceive, not wait.
bool CSerialPort::settle(std::unique_lock<std::mutex>& guard) {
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

void CSerialPort::joinReader(std::unique_lock<std::mutex>& guard) {
    phase = Phase::busy;
    std::thread finished = std::move(reader);
    guard.unlock();
    if (finished.joinable()) finished.join();
    guard.lock();
    readerId = std::thread::id();
}

void CSerialPort::releaseDevice() {
    std::lock_guard<std::mutex> guard(writeLock);
    device.close();
}

}  // namespace mutual
