// UDP endpoints of the simulated world: one address (127.0.0.1), ports as
// endpoints, and the seed's loss, duplication and delay (which reorders)
// on every datagram.
#include "platform/udp.h"

#include <cstring>
#include <map>
#include <string>

#include "base/byte_order.h"
#include "platform/sim/window_table.h"
#include "platform/sim/world.h"

namespace mutual::platform {

namespace sim {

namespace {

// The port is kept in host order here; udpReceive converts it for the caller.
struct Datagram {
    std::uint16_t fromPort;
    std::vector<std::uint8_t> bytes;
};

struct Endpoint {
    std::uint16_t port = 0;
    // By arrival time, then by the order sent.
    std::map<std::pair<Nanos, std::uint64_t>, Datagram> inbox;
};

// The two maps must agree: each open endpoint has one entry in byHandle, which owns it, and one in
// byPort, which leads from its port to its handle. Handles count upwards, so a closed one is not
// given out again before resetSockets().
struct Sockets {
    std::map<unsigned int, Endpoint> byHandle;
    std::map<std::uint16_t, unsigned int> byPort;
    unsigned int nextHandle = 100;
    std::uint16_t nextEphemeral = 40000;
    std::uint64_t sent = 0;
    int netUsers = 0;
};

// Made on first use and never deleted, so it remains usable while other static objects are
// destroyed.
Sockets& sockets() {
    static Sockets* made = new Sockets;
    return *made;
}

// The pointer goes into the map's own entry: opening other sockets leaves it valid, closing this
// one ends it.
Endpoint* endpointOf(SocketHandle socket) {
    auto found = sockets().byHandle.find(socket);
    return found == sockets().byHandle.end() ? nullptr : &found->second;
}

std::uint32_t loopback() { return base::ipv4(127, 0, 0, 1); }

// Each copy draws its own delay, and the inbox sorts by arrival, which is how datagrams overtake
// each other: one sent at 0 with delay 5 arrives after one sent at 1 with delay 2. The running
// number keeps the keys distinct, as emplace would drop a second datagram with the same arrival.
void deliverCopy(Endpoint& to, std::uint16_t fromPort, const std::uint8_t* data, int length) {
    World& world = World::instance();
    const NetworkFaults& faults = world.networkFaults();
    const Nanos arrival = world.now() + world.network().between(faults.minDelay, faults.maxDelay);
    to.inbox.emplace(std::make_pair(arrival, sockets().sent++), Datagram{fromPort, {data, data + length}});
    world.note(static_cast<std::uint64_t>(arrival));
}

}  // namespace

// Endpoints and undelivered datagrams go, and handles and chosen ports start again from their
// first values. The count of network users survives, so that netCleanup() calls still to come
// match their earlier netStartup().
void resetSockets() {
    const int users = sockets().netUsers;
    sockets() = Sockets();
    sockets().netUsers = users;
}

// The instant may already have passed when a datagram is waiting unread; kNever stands for an
// empty inbox or an unknown socket.
Nanos socketNextArrival(unsigned int socket) {
    Endpoint* endpoint = endpointOf(socket);
    return endpoint == nullptr || endpoint->inbox.empty() ? kNever : endpoint->inbox.begin()->first.first;
}

}  // namespace sim

using sim::World;

bool netStartup() {
    ++sim::sockets().netUsers;
    return true;
}

void netCleanup() {
    if (sim::sockets().netUsers > 0) --sim::sockets().netUsers;
}

SocketHandle udpOpen(std::uint16_t port) {
    World::instance().yield();
    sim::Sockets& table = sim::sockets();
    // Port 0 asks for any free port: the search goes upwards from the last one chosen and skips
    // ports opened by number. The first such socket gets 40000 if nobody holds it.
    if (port == 0) {
        while (table.byPort.count(table.nextEphemeral) != 0) ++table.nextEphemeral;
        port = table.nextEphemeral++;
    }
    if (table.byPort.count(port) != 0) return kInvalidSocket;
    const unsigned int handle = table.nextHandle++;
    table.byHandle[handle].port = port;
    table.byPort[port] = handle;
    return handle;
}

void udpClose(SocketHandle socket) {
    World::instance().yield();
    sim::Endpoint* endpoint = sim::endpointOf(socket);
    if (endpoint == nullptr) return;
    // The notifications stop while the socket still exists. The port's entry goes before the
    // handle's, because endpoint points into byHandle and its port is gone after that erase.
    sim::unwatchSocket(socket);
    sim::sockets().byPort.erase(endpoint->port);
    sim::sockets().byHandle.erase(socket);
}

bool udpNotify(SocketHandle socket, HWND window, UINT msg) {
    return sim::endpointOf(socket) != nullptr && sim::watchSocket(socket, window, msg);
}

// Simulated sends fail only as the scenario says, without a system error.
int udpLastError() { return 0; }

std::string udpErrorText(int error) { return "simulated error " + std::to_string(error); }

// Every simulated endpoint may send to every address.
bool udpAllowBroadcast(SocketHandle, bool) { return true; }

// The simulated notifications, like the POSIX ones, are never lost to a full
// queue: nothing to ask again.
bool udpRenotify(SocketHandle, HWND, UINT) { return false; }

// Never waits: a datagram whose arrival still lies ahead counts as none, and the answer is -1. One
// longer than the buffer is used up all the same: with 1500 bytes and a capacity of 1000, the
// first 1000 are copied, *size becomes 1500 and the answer is kDatagramTooLong. When it fits,
// *size is 0.
int udpReceive(SocketHandle socket, std::uint8_t* buffer, int capacity, std::uint32_t* ip, std::uint16_t* port,
               int* size) {
    World& world = World::instance();
    sim::Endpoint* endpoint = sim::endpointOf(socket);
    if (endpoint == nullptr || buffer == nullptr || capacity <= 0 || endpoint->inbox.empty() ||
        endpoint->inbox.begin()->first.first > world.now()) {
        return -1;
    }
    // Moved out before the erase, which destroys the inbox entry; the bytes are still needed for
    // the copy and the observer.
    const sim::Datagram datagram = std::move(endpoint->inbox.begin()->second);
    endpoint->inbox.erase(endpoint->inbox.begin());
    if (ip != nullptr) *ip = sim::loopback();
    if (port != nullptr) *port = base::toNetworkOrder16(datagram.fromPort);
    const int length = static_cast<int>(datagram.bytes.size());
    std::memcpy(buffer, datagram.bytes.data(), static_cast<std::size_t>(std::min(length, capacity)));
    world.note(0x9000 + static_cast<std::uint64_t>(length));
    if (world.observer() != nullptr) {
        world.observer()->datagramReceived(endpoint->port, datagram.fromPort, datagram.bytes.data(), length);
    }
    if (size != nullptr) *size = length > capacity ? length : 0;
    return length > capacity ? kDatagramTooLong : length;
}

// The port comes in network order. As with real UDP, the sender cannot tell a lost datagram from a
// delivered one: a foreign address, a port nobody opened and a drawn loss all answer length. Only
// an unknown socket or bad arguments give -1.
int udpSend(SocketHandle socket, const std::uint8_t* data, int length, std::uint32_t ip, std::uint16_t port) {
    World& world = World::instance();
    world.yield();
    sim::Endpoint* from = sim::endpointOf(socket);
    if (from == nullptr || data == nullptr || length < 0) return -1;
    const std::uint16_t toPort = base::toHostOrder16(port);
    // The observer hears of the datagram before its fate is drawn, so lost ones are reported as
    // sent too.
    if (world.observer() != nullptr) world.observer()->datagramSent(from->port, toPort, data, length);
    world.note(0xA000 + static_cast<std::uint64_t>(length));
    auto target = sim::sockets().byPort.find(toPort);
    if (ip != sim::loopback() || target == sim::sockets().byPort.end()) return length;  // gone into the void
    sim::Endpoint& to = sim::sockets().byHandle[target->second];
    const sim::NetworkFaults& faults = world.networkFaults();
    if (world.network().chance(faults.lossPerMille)) return length;
    sim::deliverCopy(to, from->port, data, length);
    // The duplicate draws its own delay, so it may arrive before the first copy.
    if (world.network().chance(faults.duplicatePerMille)) sim::deliverCopy(to, from->port, data, length);
    return length;
}

// One datagram after another, as a platform without batch calls does.
int udpReceiveBatch(SocketHandle socket, ReceivedDatagram* datagrams, int count) {
    return receiveOneByOne(socket, datagrams, count);
}

int udpSendBatch(SocketHandle socket, OutgoingDatagram* datagrams, int count) {
    return sendOneByOne(socket, datagrams, count);
}

std::uint32_t localIPv4() { return sim::loopback(); }

}  // namespace mutual::platform
