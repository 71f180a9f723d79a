// No port shared by several sockets here: one socket per port, one worker.
#include "platform/udp_share.h"

namespace mutual::platform {

bool udpShareSupported() { return false; }

SocketHandle udpOpenShared(std::uint16_t, int, int) { return kInvalidSocket; }

int udpShareIndex(std::uint32_t, std::uint16_t, int) { return 0; }

}  // namespace mutual::platform
