// A COM port on the Win32 communications functions, opened for overlapped
// I/O: the reader waits in WaitCommEvent for EV_RXCHAR, or for cancel().
#include "platform/serial_device.h"

#include <algorithm>
#include <atomic>

#include "platform/win32/module.h"

namespace mutual::platform {
namespace {

constexpr DWORD kQueueSize = 4096;
constexpr DWORD kWriteTimeoutMs = 5000;

HANDLE makeEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

void closeEvent(HANDLE& event) {
    if (event != nullptr) CloseHandle(event);
    event = nullptr;
}

// Reads return at once with what is queued; a write ends after 5 seconds.
void setTimeouts(HANDLE port) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    (void)SetCommTimeouts(port, &timeouts);
}

// The baud rate, 8 data bits and no parity; the other line settings stay.
bool setLine(HANDLE port, unsigned int baudRate) {
    DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(port, &line)) return false;
    line.BaudRate = baudRate;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    return SetCommState(port, &line) != 0;
}

// Waits for an overlapped operation started on this thread: until it ends, or
// for at most timeoutMs, after which it is cancelled. Answers whether it
// ended by itself with success, and the bytes it moved.
bool finishOverlapped(HANDLE port, OVERLAPPED* overlapped, DWORD timeoutMs, DWORD* moved) {
    if (WaitForSingleObject(overlapped->hEvent, timeoutMs) != WAIT_OBJECT_0) CancelIo(port);
    return GetOverlappedResult(port, overlapped, moved, TRUE) != 0;
}

}  // namespace

struct SerialDevice::State {
    HANDLE port = INVALID_HANDLE_VALUE;
    OVERLAPPED readOverlapped{};
    OVERLAPPED writeOverlapped{};
    OVERLAPPED waitOverlapped{};
    HANDLE cancelEvent = nullptr;
    std::atomic<bool> cancelled{false};

    bool makeEvents() {
        readOverlapped = OVERLAPPED{};
        writeOverlapped = OVERLAPPED{};
        waitOverlapped = OVERLAPPED{};
        readOverlapped.hEvent = makeEvent();
        writeOverlapped.hEvent = makeEvent();
        waitOverlapped.hEvent = makeEvent();
        cancelEvent = makeEvent();
        return readOverlapped.hEvent && writeOverlapped.hEvent && waitOverlapped.hEvent && cancelEvent;
    }

    void release() {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        port = INVALID_HANDLE_VALUE;
        closeEvent(readOverlapped.hEvent);
        closeEvent(writeOverlapped.hEvent);
        closeEvent(waitOverlapped.hEvent);
        closeEvent(cancelEvent);
    }

    // The bytes waiting in the driver; line errors are cleared on the way.
    bool queued(DWORD* count) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(port, &errors, &status)) return false;
        *count = status.cbInQue;
        return true;
    }

    int readQueued(std::uint8_t* buffer, DWORD count) {
        DWORD got = 0;
        ResetEvent(readOverlapped.hEvent);
        if (!ReadFile(port, buffer, count, &got, &readOverlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) return -1;
            if (!finishOverlapped(port, &readOverlapped, INFINITE, &got)) return -1;
        }
        return static_cast<int>(got);
    }

    // Sleeps until the driver reports received characters or cancel() is
    // called; false once cancelled or on a failure. An event mask that comes
    // back empty (Wine reports that after a read) only means "look again".
    bool waitForInput() {
        DWORD events = 0;
        ResetEvent(waitOverlapped.hEvent);
        if (WaitCommEvent(port, &events, &waitOverlapped)) return !cancelled;
        if (GetLastError() != ERROR_IO_PENDING) return false;
        HANDLE wakers[2] = {waitOverlapped.hEvent, cancelEvent};
        DWORD woken = WaitForMultipleObjects(2, wakers, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0) CancelIo(port);
        DWORD unused = 0;
        bool completed = GetOverlappedResult(port, &waitOverlapped, &unused, TRUE) != 0;
        return completed && woken == WAIT_OBJECT_0 && !cancelled;
    }
};

SerialDevice::SerialDevice() : state(new State) {}

SerialDevice::~SerialDevice() {
    close();
    delete state;
}

bool SerialDevice::open(unsigned int comNumber, unsigned int baudRate) {
    if (isOpen()) return false;
    std::string path = serialDevicePath(comNumber);
    if (path.empty()) return false;
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return false;
    state->port = port;
    setTimeouts(port);
    if (!state->makeEvents() || !setLine(port, baudRate) || !SetupComm(port, kQueueSize, kQueueSize) ||
        !SetCommMask(port, EV_RXCHAR)) {
        state->release();
        return false;
    }
    PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    EscapeCommFunction(port, SETDTR);
    state->cancelled = false;
    return true;
}

void SerialDevice::close() { state->release(); }

bool SerialDevice::isOpen() const { return state->port != INVALID_HANDLE_VALUE; }

int SerialDevice::waitAndRead(std::uint8_t* buffer, int maxLength) {
    if (!isOpen() || state->cancelled) return -1;
    if (maxLength <= 0) return 0;
    DWORD count = 0;
    if (!state->queued(&count)) return -1;
    if (count == 0) {
        if (!state->waitForInput() || !state->queued(&count)) return -1;
        if (count == 0) return 0;
    }
    return state->readQueued(buffer, std::min<DWORD>(count, static_cast<DWORD>(maxLength)));
}

void SerialDevice::cancel() {
    state->cancelled = true;
    if (state->cancelEvent != nullptr) SetEvent(state->cancelEvent);
}

bool SerialDevice::write(const std::uint8_t* data, int length) {
    if (!isOpen() || length < 0 || (length > 0 && data == nullptr)) return false;
    const ULONGLONG deadline = GetTickCount64() + kWriteTimeoutMs;
    int done = 0;
    while (done < length) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        DWORD written = 0;
        ResetEvent(state->writeOverlapped.hEvent);
        if (!WriteFile(state->port, data + done, static_cast<DWORD>(length - done), &written,
                       &state->writeOverlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            if (!finishOverlapped(state->port, &state->writeOverlapped, static_cast<DWORD>(deadline - now), &written)) {
                return false;
            }
        }
        if (written == 0) return false;  // the port's own 5-second limit ran out
        done += static_cast<int>(written);
    }
    return true;
}

}  // namespace mutual::platform
