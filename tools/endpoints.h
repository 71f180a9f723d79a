// Where frames go: a UDP peer written IPv4:PORT, or a serial line named COMn
// or by its device path.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// Byte-order conversions of the library's packets, without OS headers.
std::uint16_t networkPort(std::uint16_t hostPort);
std::uint16_t hostPort(std::uint16_t networkPort);

struct UdpPeer {
    std::uint32_t ip = 0;    // network byte order
    std::uint16_t port = 0;  // network byte order
};

// "192.168.1.20:6000"; throws UsageError for anything else.
UdpPeer parseUdpPeer(const std::string& text);
// "192.168.1.20:6000" of an address and port in network byte order.
std::string peerText(std::uint32_t ip, std::uint16_t port);
// a.b.c.255: answered by any peer that sends from the same port.
bool isBroadcast(std::uint32_t ip);

struct SerialTarget {
    unsigned comNumber = 0;  // the number the library opens
    std::string device;      // the device path behind it
    std::string label;       // how the tool names the line: "COM3" or the path
    bool mapped = false;     // device was given as a path and must be mapped to comNumber
};

// "COM3" (any case, 1 to 255) or a device path, which is opened as COM
// mappedNumber. The device must exist; throws UsageError otherwise.
SerialTarget parseSerialTarget(const std::string& text, unsigned mappedNumber = 1);

}  // namespace cli
