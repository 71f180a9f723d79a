// A capture file of every frame that goes in and out, written through
// libpcap in the Linux cooked-capture link type (LINKTYPE_LINUX_SLL, 113),
// whose header says which way each packet went:
// - UDP frames as they were on the wire: an IPv4 header, a UDP header and
//   the datagram, protocol 0x0800; any Wireshark reads them.
// - Serial frames under the protocol 0x88B5 (an IEEE local experimental
//   EtherType) with a 12-byte header of their own, which the mutual
//   dissector decodes (share/mutual/wireshark/README.md):
//     0  4  "MUTS"
//     4  1  version, 1
//     5  1  direction: 0 received, 1 sent
//     6  1  frame protocol: 0 Kiv, 1 custom
//     7  1  protocol type of custom frames (0 for Kiv)
//     8  2  COM number, big-endian
//     10 2  0
//   and the frame's bytes.
// Each packet is flushed at once, so that a capture stays readable while the
// tool runs and after it was killed. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frame_protocol.h"

namespace cli {

class PcapWriter {
public:
    // Makes (or empties) the file; throws UsageError saying why it cannot.
    explicit PcapWriter(const std::string& path);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // A datagram received from or sent to peer (network byte order) on the
    // tool's local port (host byte order). wireLength: the datagram's whole
    // length where only its first length bytes are known (0: length).
    void udp(bool incoming, std::uint32_t peerIp, std::uint16_t peerPort, std::uint16_t localPort,
             const std::uint8_t* data, int length, int wireLength = 0);
    // A frame received on or sent to serial line COMn.
    void serial(bool incoming, unsigned comNumber, const FrameProtocol& protocol, const std::uint8_t* data,
                int length);
    // Packets written so far, and the first write that failed ("" if none).
    int packets() const;
    std::string failure() const;

private:
    struct Files;
    void write(const std::uint8_t* packet, int captured, int original);

    mutable std::mutex lock;
    std::unique_ptr<Files> files;
    std::string path;
    int count = 0;
    std::string firstFailure;
};

}  // namespace cli
