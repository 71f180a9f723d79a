// The few services of the operating system that the tool needs beyond the
// library: clocks, interrupts, text conversion, and the plain UDP socket and
// serial line of the simulated device. os_posix.cpp is the only file of the
// tool that names the operating system.
#pragma once

#include <cstdint>
#include <string>

namespace cli::os {

// The local time now, "HH:MM:SS.mmm".
std::string timeOfDay();
// Today's local date, "YYYY-MM-DD", as the daily log names its files.
std::string today();

// Lets the console show UTF-8 text.
void prepareConsole();

// From now on SIGINT and SIGTERM (Ctrl+C) only set a flag.
void catchInterrupts();
bool interrupted();

// Code page 936 (GBK) to UTF-8; a byte that is not GBK becomes U+FFFD.
std::string gbkToUtf8(const std::string& gbk);

// Why UDP port (host byte order) cannot be bound on all local addresses now,
// e.g. "port 5000 is already in use"; empty when it can.
std::string udpBindProblem(std::uint16_t port);
// Why a serial device cannot be opened, e.g. "it does not exist"; empty
// when nothing is found wrong.
std::string serialDeviceProblem(const std::string& path);
// Whether a device path names something that exists.
bool deviceExists(const std::string& path);

// A plain non-blocking UDP socket bound on all local addresses. Addresses and
// ports in network byte order, as the library's packets hold them.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds port (host byte order; 0 picks a free one). Answers "" or why not.
    std::string open(std::uint16_t port);
    // The bound port, host byte order.
    std::uint16_t localPort() const;
    // Waits up to timeoutMs for one datagram. Answers its length, 0 when none
    // came, -1 on failure. Longer datagrams than capacity are cut.
    int receive(std::uint8_t* buffer, int capacity, int timeoutMs, std::uint32_t* ip, std::uint16_t* port);
    bool send(const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port);
    void close();

private:
    std::intptr_t handle = -1;
};

// A serial device in raw mode, 8 data bits, no parity, or the controlling end
// of a pseudo-terminal pair whose other end is a device path.
class SerialLine {
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Answers "" or why the device did not open. Any baud rate the library's
    // serial ports take (mutual::platform::setBaudRate) is taken here too.
    std::string open(const std::string& path, unsigned baudRate);
    // Makes a pair; *devicePath receives the path of the other end, which
    // behaves as a serial device. Answers "" or why not.
    std::string openPseudoTerminal(std::string* devicePath);
    // Waits up to timeoutMs. Answers the bytes read, 0 when none came, -1
    // when the line hung up or failed.
    int read(std::uint8_t* buffer, int capacity, int timeoutMs);
    bool write(const std::uint8_t* data, int length);
    void close();

private:
    std::intptr_t handle = -1;
};

}  // namespace cli::os
