/*
 * Writes frames as packets of a capture file with libpcap, adding the headers that the tool never
 * sees itself. udp() and serial() each build a whole packet in memory, starting with the Linux
 * cooked header from sllHeader(), and pass it to write(), which stamps the time and appends it
 * under the lock. Write errors do not throw: the first is kept for failure(), whereas a file that
 * cannot be opened makes the constructor throw.
 */
#include "pcap_writer.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/udp.h"
#include "usage_error.h"

namespace cli {

namespace {

constexpr int kSnapLength = 65535;
constexpr int kSllHeader = 16;
constexpr int kIpHeader = 20;
constexpr int kUdpHeader = 8;
constexpr int kSerialHeader = 12;
constexpr std::uint16_t kPacketToUs = 0;       // PACKET_HOST
constexpr std::uint16_t kPacketOutgoing = 4;   // PACKET_OUTGOING
constexpr std::uint16_t kNoHardware = 0xFFFE;  // ARPHRD_NONE
constexpr std::uint16_t kIpv4 = 0x0800;
constexpr std::uint16_t kSerialFrames = 0x88B5;

// High byte first, whatever the machine's own order: 0x0800 goes out as 08 00.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Addresses in network byte order go out as they are in memory.
void putNetwork32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + 4);
}

void putNetwork16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + 2);
}

// Makes 16 bytes: four 16-bit fields and an 8-byte address, left zero. Direction is told by the
// packet type alone.
std::vector<std::uint8_t> sllHeader(bool incoming, std::uint16_t protocol) {
    std::vector<std::uint8_t> out;
    put16(out, incoming ? kPacketToUs : kPacketOutgoing);
    put16(out, kNoHardware);
    put16(out, 0);  // no link-layer address
    out.insert(out.end(), 8, 0);
    put16(out, protocol);
    return out;
}

// Needs a finished header whose checksum field is still zero. It adds the ten 16-bit words, folds
// the carries back in and stores the complement: a sum of 0x2A3F1 folds to 0xA3F3 and is stored as
// 0x5C0C.
void putIpChecksum(std::vector<std::uint8_t>& out, std::size_t start) {
    std::uint32_t sum = 0;
    for (std::size_t i = start; i < start + kIpHeader; i += 2) {
        sum += static_cast<std::uint32_t>(out[i] << 8 | out[i + 1]);
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum);
    out[start + 10] = static_cast<std::uint8_t>(checksum >> 8);
    out[start + 11] = static_cast<std::uint8_t>(checksum);
}

// The address is in network order, so its first byte in memory is the first octet on any machine.
bool isLoopback(std::uint32_t ip) { return reinterpret_cast<const std::uint8_t*>(&ip)[0] == 127; }

std::uint32_t loopbackAddress() {
    const std::uint8_t bytes[4] = {127, 0, 0, 1};
    std::uint32_t ip;
    std::memcpy(&ip, bytes, 4);
    return ip;
}

}  // namespace

struct PcapWriter::Files {
    pcap_t* dead = nullptr;
    pcap_dumper_t* dumper = nullptr;
};

PcapWriter::PcapWriter(const std::string& path) : files(new Files), path(path) {
    // A handle without a device, which only supplies the link type and snap length for the file's
    // header.
    files->dead = pcap_open_dead(DLT_LINUX_SLL, kSnapLength);
    if (files->dead == nullptr) {
        throw UsageError("cannot write the capture " + path + ": libpcap made no handle");
    }
    // Cleared so that an error left by some earlier call is not reported as the reason; if it
    // stays 0, libpcap's own message is used.
    errno = 0;
    files->dumper = pcap_dump_open(files->dead, path.c_str());
    if (files->dumper == nullptr) {
        const std::string why = errno != 0 ? std::strerror(errno) : pcap_geterr(files->dead);
        pcap_close(files->dead);
        throw UsageError("cannot write the capture " + path + ": " + why);
    }
}

PcapWriter::~PcapWriter() {
    pcap_dump_close(files->dumper);
    pcap_close(files->dead);
}

void PcapWriter::udp(bool incoming, std::uint32_t peerIp, std::uint16_t peerPort, std::uint16_t localPort,
                     const std::uint8_t* data, int length, int wireLength) {
    // The headers describe the datagram as it was on the wire, even when only part of it is at
    // hand. With length 100 and wireLength 150, the IP length is 178 and the UDP length 158; 144
    // bytes are stored and the original size is given as 194.
    const int whole = wireLength > length ? wireLength : length;
    // A loopback peer can only have been reached from a loopback address, so the machine's network
    // address would be misleading there.
    const std::uint32_t localIp = isLoopback(peerIp) ? loopbackAddress() : mutual::platform::localIPv4();
    // The local port is byte-swapped to match peerPort, since putNetwork16() copies memory as it
    // lies: 8080 is 0x1F90 and becomes 0x901F, which a little-endian machine holds as 1F 90.
    const std::uint16_t local = static_cast<std::uint16_t>(localPort >> 8 | localPort << 8);
    std::vector<std::uint8_t> packet = sllHeader(incoming, kIpv4);
    const std::size_t ip = packet.size();
    packet.push_back(0x45);  // IPv4, 20-byte header
    packet.push_back(0);
    // The field has 16 bits; a longer total is capped at 0xFFFF instead of wrapping round to a
    // small number.
    put16(packet, static_cast<std::uint16_t>(kIpHeader + kUdpHeader + whole > 0xFFFF ? 0xFFFF
                                                                                     : kIpHeader + kUdpHeader + whole));
    put16(packet, 0);       // identification
    put16(packet, 0x4000);  // don't fragment
    packet.push_back(64);   // time to live
    packet.push_back(17);   // UDP
    put16(packet, 0);       // checksum, filled in below
    putNetwork32(packet, incoming ? peerIp : localIp);
    putNetwork32(packet, incoming ? localIp : peerIp);
    // Has to wait until both addresses are in, as the sum covers them.
    putIpChecksum(packet, ip);
    putNetwork16(packet, incoming ? peerPort : local);
    putNetwork16(packet, incoming ? local : peerPort);
    put16(packet, static_cast<std::uint16_t>(kUdpHeader + whole > 0xFFFF ? 0xFFFF : kUdpHeader + whole));
    put16(packet, 0);  // no UDP checksum, as IPv4 allows
    packet.insert(packet.end(), data, data + length);
    write(packet.data(), static_cast<int>(packet.size()), static_cast<int>(packet.size()) + whole - length);
}

void PcapWriter::serial(bool incoming, unsigned comNumber, const FrameProtocol& protocol, const std::uint8_t* data,
                        int length) {
    std::vector<std::uint8_t> packet = sllHeader(incoming, kSerialFrames);
    // Starts a 12-byte header between the cooked header and the frame, for a reader to tell
    // direction, protocol and line. Its layout is fixed, so a reader of these captures depends on
    // the order of the pushes below. A frame of 8 bytes makes a packet of 36.
    packet.insert(packet.end(), {'M', 'U', 'T', 'S', 1});
    packet.push_back(incoming ? 0 : 1);
    packet.push_back(protocol.isKiv() ? 0 : 1);
    packet.push_back(protocol.isKiv() ? 0 : protocol.protocolType());
    put16(packet, static_cast<std::uint16_t>(comNumber));
    put16(packet, 0);
    packet.insert(packet.end(), data, data + length);
    write(packet.data(), static_cast<int>(packet.size()), static_cast<int>(packet.size()));
}

void PcapWriter::write(const std::uint8_t* packet, int captured, int original) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    pcap_pkthdr header{};
    // The field types of the time stamp differ between platforms, hence the casts to whatever they
    // are. 1500000 microseconds become 1 second and 500000.
    header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(micros / 1000000);
    header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(micros % 1000000);
    header.caplen = static_cast<bpf_u_int32>(captured);
    header.len = static_cast<bpf_u_int32>(original);
    // Held through the count, so that packets from several threads neither mix in the file nor
    // race on firstFailure.
    std::lock_guard<std::mutex> guard(lock);
    pcap_dump(reinterpret_cast<u_char*>(files->dumper), &header, packet);
    // Flushing after each packet puts it in the file at once, where a reader can follow along and
    // a sudden end of the process loses little. Later errors do not replace the first.
    if (pcap_dump_flush(files->dumper) != 0 && firstFailure.empty()) {
        firstFailure = "cannot write the capture " + path + ": " + std::strerror(errno);
    }
    // Counts packets handed to libpcap, also when the flush failed, so the number means little
    // without a look at failure().
    ++count;
}

int PcapWriter::packets() const {
    std::lock_guard<std::mutex> guard(lock);
    return count;
}

// Empty as long as no flush has failed. Returned as a copy, since write() may set the string on
// another thread once the lock is released.
std::string PcapWriter::failure() const {
    std::lock_guard<std::mutex> guard(lock);
    return firstFailure;
}

}  // namespace cli
