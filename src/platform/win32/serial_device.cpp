// A COM port on the Win32 communications functions, opened for overlapped
// I/O: the reader waits in WaitCommEvent for EV_RXCHAR, or for cancel(); the
// writer waits for its overlapped write with a time-out, or for
// cancelWrites(). The port handle and the events are made with no security
// attributes, so a child process never inherits them.
#include "platform/serial_device.h"

#include <algorithm>
#include <atomic>

#include "platform/problem_text.h"
#include "platform/win32/error_text.h"
#include "platform/win32/module.h"

namespace mutual::platform {
namespace {

// How this platform ends the words for a rate its device refuses.
constexpr const char* kRateRefused = " baud is not a rate this device offers";
constexpr DWORD kQueueSize = 4096;
// The driver's own limit on one write; the writer's time-out is shorter.
constexpr DWORD kWriteTimeoutMs = 5000;
// A line that fails (hung up, adapter unplugged) fails at once every time;
// the reader then sleeps this long per turn instead of spinning, still woken
// at once by cancel().
constexpr DWORD kFailureBackoffMs = 200;

HANDLE makeEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

void closeEvent(HANDLE& event) {
    if (event != nullptr) CloseHandle(event);
    event = nullptr;
}

// A write ends after 5 seconds. Reads return at once with what is queued, or,
// while blocking, wait for the first byte without limit.
void setTimeouts(HANDLE port, bool blockingRead) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = blockingRead ? 0 : MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    (void)SetCommTimeouts(port, &timeouts);
}

// 8 data bits and no parity; the stop bits and the hardware flow control
// stay. Frames are binary: no byte may be swallowed as XON/XOFF or dropped
// as a null.
bool setLine(HANDLE port) {
    DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(port, &line)) return false;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.fParity = FALSE;
    line.fBinary = TRUE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fNull = FALSE;
    return SetCommState(port, &line) != 0;
}

// Waits for an overlapped operation started on this thread: until it ends, or
// for at most timeoutMs, or until stop is set, after which it is cancelled.
// Answers whether it ended by itself with success, and the bytes it moved.
bool finishOverlapped(HANDLE port, OVERLAPPED* overlapped, DWORD timeoutMs, HANDLE stop, DWORD* moved) {
    HANDLE wakers[2] = {overlapped->hEvent, stop};
    if (WaitForMultipleObjects(stop != nullptr ? 2 : 1, wakers, FALSE, timeoutMs) != WAIT_OBJECT_0) CancelIo(port);
    return GetOverlappedResult(port, overlapped, moved, TRUE) != 0;
}

}  // namespace

bool setBaudRate(std::intptr_t line, unsigned int baudRate) {
    const auto port = reinterpret_cast<HANDLE>(line);
    if (baudRate == 0 || port == INVALID_HANDLE_VALUE || port == nullptr) return false;
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(port, &settings)) return false;
    settings.BaudRate = baudRate;  // the driver decides which rates it makes
    return SetCommState(port, &settings) != 0;
}

struct SerialDevice::State {
    HANDLE port = INVALID_HANDLE_VALUE;
    OVERLAPPED readOverlapped{};
    OVERLAPPED writeOverlapped{};
    OVERLAPPED waitOverlapped{};
    HANDLE cancelEvent = nullptr;
    HANDLE cancelWritesEvent = nullptr;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> writesCancelled{false};
    std::string path;  // to look for the device once the line fails

    bool makeEvents() {
        readOverlapped = OVERLAPPED{};
        writeOverlapped = OVERLAPPED{};
        waitOverlapped = OVERLAPPED{};
        readOverlapped.hEvent = makeEvent();
        writeOverlapped.hEvent = makeEvent();
        waitOverlapped.hEvent = makeEvent();
        cancelEvent = makeEvent();
        cancelWritesEvent = makeEvent();
        return readOverlapped.hEvent && writeOverlapped.hEvent && waitOverlapped.hEvent && cancelEvent &&
               cancelWritesEvent;
    }

    void release() {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        port = INVALID_HANDLE_VALUE;
        closeEvent(readOverlapped.hEvent);
        closeEvent(writeOverlapped.hEvent);
        closeEvent(waitOverlapped.hEvent);
        closeEvent(cancelEvent);
        closeEvent(cancelWritesEvent);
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
            if (!finishOverlapped(port, &readOverlapped, INFINITE, nullptr, &got)) return -1;
        }
        return static_cast<int>(got);
    }

    enum class Wake { Input, LookAgain, Stop };

    // Sleeps until the driver reports received characters or cancel() is
    // called. An event wait that ends without an event answers LookAgain:
    // Wine ends every wait on a pseudo-terminal at once that way, as it
    // cannot read the modem lines there.
    Wake waitForEvent() {
        DWORD events = 0;
        ResetEvent(waitOverlapped.hEvent);
        if (WaitCommEvent(port, &events, &waitOverlapped)) return cancelled ? Wake::Stop : wakeFor(events);
        if (GetLastError() != ERROR_IO_PENDING) return cancelled ? Wake::Stop : Wake::LookAgain;
        HANDLE wakers[2] = {waitOverlapped.hEvent, cancelEvent};
        DWORD woken = WaitForMultipleObjects(2, wakers, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0) CancelIo(port);
        DWORD unused = 0;
        bool completed = GetOverlappedResult(port, &waitOverlapped, &unused, TRUE) != 0;
        if (cancelled || (woken != WAIT_OBJECT_0 && woken != WAIT_OBJECT_0 + 1)) return Wake::Stop;
        return completed ? wakeFor(events) : Wake::LookAgain;
    }

    static Wake wakeFor(DWORD events) { return (events & EV_RXCHAR) != 0 ? Wake::Input : Wake::LookAgain; }

    // After a failed call of the driver: -1, ending the reader, when the
    // device is gone (an adapter unplugged, the port removed: the driver says
    // so, or its name no longer opens); else a pause and 0, as for a line that
    // may come back, and -1 if cancelled meanwhile. A quiet line fails nothing.
    int backOff() {
        const DWORD error = GetLastError();
        if (cancelled || deviceGone(error) || !serialDeviceExists(path)) return -1;
        WaitForSingleObject(cancelEvent, kFailureBackoffMs);
        return cancelled ? -1 : 0;
    }

    static bool deviceGone(DWORD error) {
        switch (error) {
        case ERROR_BAD_COMMAND:           // the driver's answer once its device went away
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_INVALID_HANDLE:
        case ERROR_FILE_NOT_FOUND:
            return true;
        default:
            return false;
        }
    }

    // Looks again without the event wait: a read of one byte that blocks until
    // it arrives or cancel() is called, then whatever else is queued.
    int readBlocking(std::uint8_t* buffer, DWORD maxLength) {
        setTimeouts(port, true);
        DWORD got = 0;
        ResetEvent(readOverlapped.hEvent);
        bool done = ReadFile(port, buffer, 1, &got, &readOverlapped) != 0;
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            HANDLE wakers[2] = {readOverlapped.hEvent, cancelEvent};
            if (WaitForMultipleObjects(2, wakers, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIo(port);
            done = GetOverlappedResult(port, &readOverlapped, &got, TRUE) != 0;
        }
        setTimeouts(port, false);
        if (cancelled) return -1;
        if (!done) return backOff();
        if (got == 0) return 0;
        DWORD more = 0;
        if (maxLength > 1 && queued(&more) && more > 0) {
            int rest = readQueued(buffer + 1, std::min(more, maxLength - 1));
            if (rest > 0) got += static_cast<DWORD>(rest);
        }
        return static_cast<int>(got);
    }
};

SerialDevice::SerialDevice() : state(new State) {}

SerialDevice::~SerialDevice() {
    close();
    delete state;
}

bool SerialDevice::open(unsigned int comNumber, unsigned int baudRate) {
    const std::string path = serialDevicePath(comNumber);
    return !path.empty() && openPath(path, baudRate);
}

// Sharing mode 0: no other handle to the port, in this process or another.
bool SerialDevice::openPath(const std::string& path, unsigned int baudRate, std::string* problem) {
    auto fail = [problem](std::string why) { return openFailed(problem, std::move(why)); };
    const std::string refused = openRefusal(isOpen(), baudRate, kRateRefused);
    if (!refused.empty()) return fail(refused);
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const std::string why = serialDeviceProblem(path);
        return fail(why.empty() ? win32::errorText(error) : why);
    }
    state->port = port;
    state->path = path;
    setTimeouts(port, false);
    std::string why;
    if (!state->makeEvents()) {
        why = win32::errorText(GetLastError());
    } else if (!setLine(port)) {
        why = "it is not a serial device";
    } else if (!setBaudRate(reinterpret_cast<std::intptr_t>(port), baudRate)) {
        why = rateRefusal(baudRate, kRateRefused);
    } else if (!SetupComm(port, kQueueSize, kQueueSize) || !SetCommMask(port, EV_RXCHAR)) {
        why = win32::errorText(GetLastError());
    }
    if (!why.empty()) {
        state->release();
        return fail(why);
    }
    PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    EscapeCommFunction(port, SETDTR);
    state->cancelled = false;
    state->writesCancelled = false;
    return true;
}

void SerialDevice::close() { state->release(); }

bool SerialDevice::isOpen() const { return state->port != INVALID_HANDLE_VALUE; }

int SerialDevice::waitAndRead(std::uint8_t* buffer, int maxLength) {
    if (!isOpen() || state->cancelled) return -1;
    if (maxLength <= 0) return 0;
    const auto limit = static_cast<DWORD>(maxLength);
    DWORD count = 0;
    if (!state->queued(&count)) return state->backOff();
    if (count == 0) {
        State::Wake wake = state->waitForEvent();
        if (wake == State::Wake::Stop) return -1;
        if (!state->queued(&count)) return state->backOff();
        if (count == 0) return wake == State::Wake::LookAgain ? state->readBlocking(buffer, limit) : 0;
    }
    int read = state->readQueued(buffer, std::min(count, limit));
    return read >= 0 ? read : state->backOff();
}

bool SerialDevice::openPseudoTerminal(std::string*, std::string* problem) {
    if (problem != nullptr) *problem = "this system has no pseudo-terminal pairs";
    return false;
}

// The driver ends the read: at once with what is queued, else as soon as a
// byte comes, or after timeoutMs with nothing.
int SerialDevice::read(std::uint8_t* buffer, int maxLength, int timeoutMs) {
    if (!isOpen() || state->cancelled) return -1;
    if (maxLength <= 0) return 0;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs > 0 ? timeoutMs : 1);
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    (void)SetCommTimeouts(state->port, &timeouts);
    DWORD got = 0;
    ResetEvent(state->readOverlapped.hEvent);
    bool done = ReadFile(state->port, buffer, static_cast<DWORD>(maxLength), &got, &state->readOverlapped) != 0;
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        done = finishOverlapped(state->port, &state->readOverlapped, INFINITE, state->cancelEvent, &got);
    }
    setTimeouts(state->port, false);
    if (state->cancelled || !done) return -1;
    return static_cast<int>(got);
}

void SerialDevice::cancel() {
    state->cancelled = true;
    if (state->cancelEvent != nullptr) SetEvent(state->cancelEvent);
}

// An overlapped write cannot be taken back once begun: the writer thread
// sends everything, with its time-out.
int SerialDevice::writeNow(const std::uint8_t*, int) { return 0; }

bool SerialDevice::write(const std::uint8_t* data, int length, int timeoutMs) {
    if (!isOpen() || length < 0 || (length > 0 && data == nullptr)) return false;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
    int done = 0;
    while (done < length) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline || state->writesCancelled) return false;
        DWORD written = 0;
        ResetEvent(state->writeOverlapped.hEvent);
        if (!WriteFile(state->port, data + done, static_cast<DWORD>(length - done), &written,
                       &state->writeOverlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            if (!finishOverlapped(state->port, &state->writeOverlapped, static_cast<DWORD>(deadline - now),
                                  state->cancelWritesEvent, &written)) {
                return false;
            }
        }
        if (written == 0) return false;  // the port's own 5-second limit ran out
        done += static_cast<int>(written);
    }
    return true;
}

bool SerialDevice::waitUntilSent(int timeoutMs) {
    constexpr DWORD kLookEveryMs = 5;  // no call waits for the driver with a time-out
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!isOpen() || state->writesCancelled || !ClearCommError(state->port, &errors, &status)) return false;
        if (status.cbOutQue == 0) return true;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        WaitForSingleObject(state->cancelWritesEvent,
                            static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kLookEveryMs)));
    }
}

void SerialDevice::cancelWrites() {
    state->writesCancelled = true;
    if (state->cancelWritesEvent != nullptr) SetEvent(state->cancelWritesEvent);
}

void SerialDevice::discardOutput() {
    if (isOpen()) PurgeComm(state->port, PURGE_TXABORT | PURGE_TXCLEAR);
}

std::string defaultSerialDevicePath(unsigned int comNumber) { return "\\\\.\\COM" + std::to_string(comNumber); }

// "\\.\COMn" is a device name, not a file: it is looked up among the devices.
// Wine lists only the ports it found at its start, not a COM link made in the
// prefix later, so a name that still opens (or is in use) counts as well; a
// handle opened for that asks for no access and is closed at once.
bool serialDeviceExists(const std::string& path) {
    const std::string prefix = "\\\\.\\";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    char target[512];
    if (QueryDosDeviceA(path.c_str() + prefix.size(), target, sizeof target) != 0) return true;
    const HANDLE device = CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device != INVALID_HANDLE_VALUE) {
        CloseHandle(device);
        return true;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::string serialDeviceProblem(const std::string& path) {
    const HANDLE device =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "it does not exist";
        return error == ERROR_ACCESS_DENIED ? "it is in use or needs privileges" : win32::errorText(error);
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    const bool serial = GetCommState(device, &settings) != 0;
    CloseHandle(device);
    return serial ? "" : "it is not a serial device";
}

}  // namespace mutual::platform
