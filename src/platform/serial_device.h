// A serial device opened by COM number: raw 8N1 at a baud rate, DTR raised.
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
    // Closes the device. Neither the reader nor the writer may still be
    // inside it (see cancel and cancelWrites).
    void close();
    bool isOpen() const;

    // Blocks until input waits or cancel() is called, never spinning, then
    // reads what is queued, at most maxLength bytes. Answers the count (> 0),
    // 0 when woken with nothing to read, or -1 once cancelled or on a device
    // error.
    int waitAndRead(std::uint8_t* buffer, int maxLength);
    // Makes a waitAndRead on another thread return -1, now and later.
    void cancel();

    // Writes all bytes, waiting for room on the line for at most timeoutMs
    // in all. False on failure, on time-out and once cancelWrites() was
    // called; part of the bytes may then have gone out.
    bool write(const std::uint8_t* data, int length, int timeoutMs);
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
