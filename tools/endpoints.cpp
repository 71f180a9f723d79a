/*
 * Turns the targets a user types into the values the library's packets and serial layer take, and
 * addresses back into text. Addresses and ports are kept in network byte order throughout, so
 * parseUdpPeer converts on the way in and peerText on the way out. Both address helpers work on
 * the four octets in memory order, which makes them independent of the host's byte order. Text
 * that does not fit is refused with a UsageError that quotes it; a serial device is also looked up
 * before it is returned.
 */
#include "endpoints.h"

#include <cstring>
#include <filesystem>

#include "base/byte_order.h"
#include "platform/serial_device.h"
#include "usage_error.h"

namespace cli {

namespace {

// A decimal number of 1 to maxDigits digits, at most maxValue.
bool parseNumber(const std::string& text, unsigned maxValue, std::size_t maxDigits, unsigned* value) {
    // The digit limit also keeps the sum below from overflowing: the callers allow at most 5
    // digits, so 99999 is the largest value it can reach.
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    unsigned result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<unsigned>(c - '0');
    }
    *value = result;
    // The value is stored even when it is above maxValue, so callers must go by the return value:
    // "300" with a limit of 255 stores 300 and returns false.
    return result <= maxValue;
}

// Reads exactly four decimal octets in written order. On false, some of the octets may already be
// filled in.
bool parseIpv4(const std::string& text, std::uint8_t octets[4]) {
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The last octet takes all the remaining text, so "1.2.3.4.5" fails because "4.5" is not a
        // number.
        const std::size_t dot = i < 3 ? text.find('.', start) : text.size();
        if (dot == std::string::npos) {
            return false;
        }
        unsigned value = 0;
        if (!parseNumber(text.substr(start, dot - start), 255, 3, &value)) {
            return false;
        }
        octets[i] = static_cast<std::uint8_t>(value);
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::uint16_t networkPort(std::uint16_t hostPort) { return mutual::base::toNetworkOrder16(hostPort); }

std::uint16_t hostPort(std::uint16_t networkPort) { return mutual::base::toHostOrder16(networkPort); }

UdpPeer parseUdpPeer(const std::string& text) {
    const std::string problem = "bad address '" + text + "': expected IPv4:PORT, such as 127.0.0.1:6000";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw UsageError(problem);
    }
    std::uint8_t octets[4];
    unsigned port = 0;
    // The port goes through the same digit check, so a sign, a blank or an empty port is refused.
    if (!parseIpv4(text.substr(0, colon), octets) || !parseNumber(text.substr(colon + 1), 65535, 5, &port)) {
        throw UsageError(problem);
    }
    if (port == 0) {
        throw UsageError("bad address '" + text + "': port 0 cannot be sent to");
    }
    UdpPeer peer;
    // The octets already lie in network order as written, so they are copied without a swap; the
    // port is a host number and needs the conversion.
    std::memcpy(&peer.ip, octets, sizeof peer.ip);
    peer.port = networkPort(static_cast<std::uint16_t>(port));
    return peer;
}

std::string peerText(std::uint32_t ip, std::uint16_t port) {
    std::uint8_t octets[4];
    std::memcpy(octets, &ip, sizeof octets);
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]) + ":" + std::to_string(hostPort(port));
}

bool isBroadcast(std::uint32_t ip) {
    std::uint8_t octets[4];
    std::memcpy(octets, &ip, sizeof octets);
    return octets[3] == 255;
}

SerialTarget parseSerialTarget(const std::string& text, unsigned mappedNumber) {
    SerialTarget target;
    // Needs at least one character after the three letters, so plain "COM" is taken as a device
    // path, while "COMx" counts as a COM name and is refused below.
    const bool comName = text.size() > 3 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
                         (text[2] == 'M' || text[2] == 'm');
    if (comName) {
        unsigned number = 0;
        if (!parseNumber(text.substr(3), 255, 3, &number) || number == 0) {
            throw UsageError("bad serial line '" + text + "': COM numbers run from COM1 to COM255");
        }
        target.comNumber = number;
        target.device = mutual::platform::defaultSerialDevicePath(number);
        // Built from the number, not the typed text, so "com3" and "COM003" are both shown as
        // COM3.
        target.label = "COM" + std::to_string(number);
    } else {
        if (text.empty()) {
            throw UsageError("bad serial line '': expected COMn or a device path");
        }
        std::error_code ignored;
        // A path has no COM number of its own; it borrows the one the caller passes, and mapped
        // records that the link between the two is still to be made.
        target.comNumber = mappedNumber;
        target.device = std::filesystem::absolute(text, ignored).string();
        target.label = text;
        target.mapped = true;
    }
    if (!target.device.empty() && !mutual::platform::serialDeviceExists(target.device)) {
        // For a COM name the message also gives the device path behind it, which the user did not
        // type and could not guess from the name.
        throw UsageError(target.mapped ? "serial device " + text + " does not exist"
                                       : target.label + " is " + target.device + ", which does not exist");
    }
    return target;
}

}  // namespace cli
