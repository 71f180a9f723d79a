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

class SerialDevice {
public:
    SerialDevice();
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens COM comNumber exclusively for reading and writing: baud rate, 8
    // data bits, no parity, other settings kept, queues of 4096 where the
    // platform has them, both queues discarded, DTR raised.
    bool open(unsigned int comNumber, unsigned int baudRate);
    // Closes the device. The reader must have left waitAndRead first (see
    // cancel).
    void close();
    bool isOpen() const;

    // Blocks until input waits or cancel() is called, never spinning, then
    // reads what is queued, at most maxLength bytes. Answers the count (> 0),
    // 0 when woken with nothing to read, or -1 once cancelled or on a device
    // error.
    int waitAndRead(std::uint8_t* buffer, int maxLength);
    // Makes a waitAndRead on another thread return -1, now and later.
    void cancel();

    // Writes all bytes, giving up after 5 seconds in total. False on failure
    // or time-out.
    bool write(const std::uint8_t* data, int length);

private:
    struct State;
    State* state;
};

}  // namespace mutual::platform
