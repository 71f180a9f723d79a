// A build without libpcap (the Windows cross-build): --pcap says so.
#include "pcap_writer.h"
#include "usage_error.h"

namespace cli {

// Empty, but the unique_ptr in the header can delete only a complete type, so this has to precede
// the destructor.
struct PcapWriter::Files {};

// Every construction throws, so the members below are never reached and exist for the linker.
PcapWriter::PcapWriter(const std::string& path) : path(path) {
    throw UsageError("cannot write the capture " + path + ": this build of mutual has no libpcap");
}
PcapWriter::~PcapWriter() = default;
void PcapWriter::udp(bool, std::uint32_t, std::uint16_t, std::uint16_t, const std::uint8_t*, int, int) {}
void PcapWriter::serial(bool, unsigned, const FrameProtocol&, const std::uint8_t*, int) {}
int PcapWriter::packets() const { return 0; }
std::string PcapWriter::failure() const { return firstFailure; }

}  // namespace cli
