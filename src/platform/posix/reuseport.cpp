// A UDP port shared by several sockets: SO_REUSEPORT puts them into one
// group, and a classic BPF program attached to the group picks the socket
// for each datagram from the sender's address and port, so that a sender is
// always served by the same socket. Linux has both; other systems share a
// port without steering, which is no use here, and answer that they cannot.
#include "platform/udp_share.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/filter.h>
#endif

#include "platform/posix/descriptors.h"

namespace mutual::platform {

namespace {

// The mix both sides compute: (address ^ port) times a golden-ratio
// constant, its upper half, modulo the group's size. Address and port as
// numbers (host order), the way the program loads them.
constexpr std::uint32_t kMix = 0x9E3779B1u;

int shareIndexOf(std::uint32_t hostIp, std::uint16_t hostPort, int count) {
    const std::uint32_t mixed = (hostIp ^ hostPort) * kMix;
    return static_cast<int>((mixed >> 16) % static_cast<std::uint32_t>(count));
}

#if defined(__linux__) && defined(SO_ATTACH_REUSEPORT_CBPF)

bool attachSteering(int fd, int count) {
    // The program sees the datagram with its UDP header pulled: the IP
    // header is reached through SKF_NET_OFF, the UDP header after the IP
    // header's own length (options included).
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF)),  // version and length
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0F),
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                                                     // X = header bytes
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, static_cast<std::uint32_t>(SKF_NET_OFF)),      // source port
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 12)),  // source address
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
        BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, kMix),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(count)),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof(program)) == 0;
}

bool shareable(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
}

constexpr bool kSupported = true;

#else

bool attachSteering(int, int) { return false; }
bool shareable(int) { return false; }
constexpr bool kSupported = false;

#endif

}  // namespace

bool udpShareSupported() { return kSupported; }

SocketHandle udpOpenShared(std::uint16_t port, int index, int count) {
    if (!kSupported || port == 0 || count < 2 || count > kMaxPortShares || index < 0 || index >= count) {
        return kInvalidSocket;
    }
    const int fd = posix::makeSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return kInvalidSocket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The program goes on the first socket once it is bound, before any
    // other joins: from then on the group's choice is the program's.
    const bool ok = shareable(fd) && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    (index != 0 || attachSteering(fd, count));
    if (!ok) {
        ::close(fd);
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
}

int udpShareIndex(std::uint32_t ip, std::uint16_t port, int count) {
    if (count < 2) {
        return 0;
    }
    return shareIndexOf(ntohl(ip), ntohs(port), count);
}

}  // namespace mutual::platform
