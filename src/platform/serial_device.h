// A serial device opened by COM number or path: raw 8N1 at a baud rate, DTR
// raised; and the controlling end of a pseudo-terminal pair.
#pragma once

#include <cstdint>
#include <string>

namespace mutual::platform {

// The device path of COM n: the application's mapping, else the default.
std::string serialDevicePath(unsigned int comNumber);
// The platform's own name of COM n: /dev/ttyS<n-1> on POSIX; \\.\COMn on
// Windows, the form that reaches every number (plain "COMn" names only 1 to 9).
std::string defaultSerialDevicePath(unsigned int comNumber);

// Sets both speeds of an open serial line to baudRate and keeps its other
// settings. line is a file descriptor on POSIX, a HANDLE on Windows. A rate
// of the system's table is set from the table; any other rate is set as a
// custom rate where the system has them (Linux: termios2), and counts only
// when the line reads back within 2 % of it. Windows hands every rate to the
// driver as it is. False for 0 and for a rate the line does not take.
bool setBaudRate(std::intptr_t line, unsigned int baudRate);

// Whether path names something that exists (a device, a file, a link).
// "\\.\COMn" is looked up among the system's devices on Windows.
bool serialDeviceExists(const std::string& path);
// Why the serial device at path cannot be opened now, in words for a user:
// "it does not exist", "it is in use", "it is not a serial device", ...;
// empty when nothing is found wrong. It tries: the device is opened and
// closed again.
std::string serialDeviceProblem(const std::string& path);

class SerialDevice {
public:
    SerialDevice();
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens COM comNumber exclusively for reading and writing: baud rate, 8
    // data bits, no parity, other settings kept, queues of 4096 where the
    // platform has them, both queues discarded, DTR raised. The handles are
    // never inherited by child processes.
    bool open(unsigned int comNumber, unsigned int baudRate);
    // The same for the device at path. When it fails and problem is not
    // null, *problem says why in words for a user ("it is in use",
    // "9600 baud is not a rate this line takes", ...).
    bool openPath(const std::string& path, unsigned int baudRate, std::string* problem = nullptr);
    // Makes a pseudo-terminal pair and holds its controlling end, raw, for
    // waitAndRead, read and write; *devicePath receives the path of the other
    // end, which any program opens as a serial device. The other end is made
    // raw before anyone opens it, so that no byte is ever translated. Where
    // the system has no such pairs it fails, and *problem says so.
    bool openPseudoTerminal(std::string* devicePath, std::string* problem = nullptr);
    // Closes the device. Neither the reader nor the writer may still be
    // inside it (see cancel and cancelWrites).
    void close();
    bool isOpen() const;

    // Blocks until input waits or cancel() is called, never spinning, then
    // reads what is queued, at most maxLength bytes. Answers the count (> 0),
    // 0 when woken with nothing to read, or -1 once cancelled or on a device
    // error.
    int waitAndRead(std::uint8_t* buffer, int maxLength);
    // Makes a waitAndRead or read on another thread return -1, now and later.
    void cancel();
    // Waits up to timeoutMs for input, then reads what is queued, at most
    // maxLength bytes. Answers the count (> 0), 0 when nothing came in time,
    // or -1 once the line hung up (the far end of a pseudo-terminal closed,
    // an adapter unplugged), failed or was cancelled. Not at the same time as
    // waitAndRead.
    int read(std::uint8_t* buffer, int maxLength, int timeoutMs);

    // Writes all bytes, waiting for room on the line for at most timeoutMs
    // in all. False on failure, on time-out and once cancelWrites() was
    // called; part of the bytes may then have gone out.
    bool write(const std::uint8_t* data, int length, int timeoutMs);
    // Writes what the line takes now, without waiting; answers the bytes
    // written: 0 when it takes none, when closed, cancelled or failed. Where
    // the platform cannot write without waiting (Windows, the simulation) it
    // answers 0, and the caller's writer thread sends everything.
    int writeNow(const std::uint8_t* data, int length);
    // Waits up to timeoutMs until the driver has sent everything it was
    // given; false if bytes still wait then, or once cancelWrites() was
    // called.
    bool waitUntilSent(int timeoutMs);
    // Makes a write or waitUntilSent on another thread give up, now and later.
    void cancelWrites();
    // Throws away what the driver still holds to send, so that closing does
    // not wait for a line that does not take it.
    void discardOutput();

private:
    struct State;
    State* state;
};

}  // namespace mutual::platform
