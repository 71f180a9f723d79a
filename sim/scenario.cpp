/*
 * Builds one simulated world from a seed, runs a host and its devices in it, and turns what the
 * checker saw into a RunResult. runSeed draws the faults and the number of devices, starts the
 * engines, then gives each node a thread in runApplication and, when a serial line was made, one
 * more in runFarEnd. These threads read the quietAt deadline, which runSeed sets once no request
 * is pending or its limit has passed. The teardown order matters: the threads are joined, the
 * counters read, the engines closed and destroyed, and only then are the logs checked and the
 * windows destroyed.
 */
#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "checker.h"
#include "kiv_rules.h"
#include "mutual/outcome.h"
#include "engine/mutual_engine.h"
#include "mutual/message_window.h"
#include "platform/sim/world.h"
#include "platform/thread.h"

namespace mutual::simulation {

namespace {

using platform::sim::kMillisecond;
using platform::sim::kSecond;
using platform::sim::Nanos;
using platform::sim::Random;
using platform::sim::World;

// WM_USER and up is the range Windows leaves to a program's own messages, so deliveries do not
// collide with system ones.
constexpr UINT kDeliveryMessage = WM_USER + 100;
constexpr std::uint16_t kHostPort = 5000;
constexpr std::uint16_t kFirstDevicePort = 6001;
constexpr int kFrameLength = 12;
// The longest a request can live: 3 retries 2 s apart, and a margin.
constexpr Nanos kQuietLimit = 600 * kSecond;
// By the rules' reading 28 is not acknowledged on receipt while the other four are, so both kinds
// of request occur in the traffic.
const std::uint8_t kRequestTypes[] = {0x00, 0x10, 0x20, 0x05, 28};
constexpr unsigned int kComNumber = 1;
constexpr std::uint16_t kSerialPeer = 0;  // in a node's peers: the COM port

// A request of the application: bytes 1..3 name its sender and number,
// byte 7 its interval and byte 8 its retries, so that the checker can read
// the schedule off the wire.
std::vector<std::uint8_t> requestFrame(int station, int number, std::uint8_t cmdType, int interval, int retries) {
    // Bytes 5, 9 and 10 stay zero. The number is split high byte first: request 300 puts 1 in byte
    // 2 and 44 in byte 3.
    std::vector<std::uint8_t> frame(kFrameLength, 0);
    frame[0] = kFrameLength;
    frame[1] = static_cast<std::uint8_t>(station + 1);
    frame[2] = static_cast<std::uint8_t>(number >> 8);
    frame[3] = static_cast<std::uint8_t>(number);
    frame[4] = 0x5A;
    frame[6] = cmdType;
    frame[7] = static_cast<std::uint8_t>(interval);
    frame[8] = static_cast<std::uint8_t>(retries);
    // Must come last: the checksum covers the bytes before it and takes its range from byte 0,
    // here bytes 0 to 10.
    frame[kFrameLength - 1] = rules::checksum(frame.data());
    return frame;
}

// The request must hold at least 7 bytes, which the caller's length test ensures. Bytes 1 to 5 are
// copied so that the answer carries the sender and number of its request, and the top bit marks
// the type as a response: 0x10 becomes 0x90.
std::vector<std::uint8_t> responseFrame(const CPacket& request) {
    std::vector<std::uint8_t> frame(kFrameLength, 0);
    frame[0] = kFrameLength;
    for (int i = 1; i <= 5; ++i) frame[i] = request.data[i];
    frame[6] = static_cast<std::uint8_t>(request.data[6] | 0x80);
    frame[7] = 0xEE;
    frame[kFrameLength - 1] = rules::checksum(frame.data());
    return frame;
}

// One engine with the station the checker knows it by and the application thread above it. Index 0
// is the host. The random generator and the sent count belong to the application thread once it
// runs.
struct Node {
    Station station;
    std::unique_ptr<MutualEngine> engine;
    std::vector<std::uint16_t> peers;
    Random random{0};
    int index = 0;
    int sent = 0;
    platform::Thread app;
};

// The application above one engine: sends requests until stopAt, answers
// about half the requests it gets, gives every packet back, until quietAt.
void runApplication(Node& node, Checker& checker, Nanos stopAt, const Nanos& quietAt) {
    World& world = World::instance();
    // A random first send within half a virtual second keeps the nodes from all starting at the
    // same instant.
    Nanos nextSend = world.now() + node.random.between(0, 500 * kMillisecond);
    while (world.now() < quietAt) {
        if (world.now() >= nextSend && world.now() < stopAt) {
            const std::uint16_t peer = node.peers[node.random.below(node.peers.size())];
            const std::uint8_t cmdType = kRequestTypes[node.random.below(sizeof kRequestTypes)];
            const int interval = 1 + static_cast<int>(node.random.below(2));
            const int retries = static_cast<int>(node.random.below(4));
            const auto frame = requestFrame(node.index, node.sent++, cmdType, interval, retries);
            // The serial line is addressed as ip 0 with the COM number for a port; a UDP peer is
            // on the loopback address with its port in network byte order.
            const unsigned long ip = peer == kSerialPeer ? 0 : base::ipv4(127, 0, 0, 1);
            const unsigned short port = peer == kSerialPeer ? kComNumber : base::toNetworkOrder16(peer);
            // Into the checker's model of the queue before the engine can send it.
            const bool modelled = retries > 0 && peer != kSerialPeer;
            if (modelled) checker.requestSending(node.station, peer, frame);
            std::uint32_t requestId = 0;
            const int result = node.engine->sendRequest(ip, port, frame.data(), kFrameLength,
                                                        static_cast<unsigned char>(retries),
                                                        static_cast<unsigned char>(interval), &requestId);
            if (result != MUTUAL_SEND_TAKEN) {
                if (modelled) checker.requestRefused(node.station, peer);
                checker.fail("a send to a started engine is taken");
            } else if (retries > 0) {
                // A request without retries is sent but neither counted nor numbered here, so the
                // station's count covers only requests with a retry schedule.
                ++node.station.requestsSent;
                checker.requestNumbered(node.station, requestId, peer, frame);
            }
            nextSend = world.now() + node.random.between(100 * kMillisecond, 1500 * kMillisecond);
        }
        const Nanos until = world.now() < stopAt ? std::min(nextSend, quietAt) : quietAt;
        const int waitMs = static_cast<int>(std::max<Nanos>(1, (until - world.now()) / kMillisecond));
        Message message{};
        if (!getMessage(node.station.appWindow, &message, std::min(waitMs, 1000))) continue;
        auto* packet = reinterpret_cast<CPacket*>(message.lParam);
        MutualDeliveryInfo info{};
        if (node.engine->getDeliveryInfo(packet, &info) && info.outcome != MUTUAL_OUTCOME_NONE) {
            // A wParam of zero has to go together with the answered outcome, and any other outcome
            // with a non-zero one; the two comparisons differ exactly when the message and the
            // delivery info disagree.
            if ((info.outcome == MUTUAL_OUTCOME_ANSWERED) != (message.wParam == 0)) checker.fail("request outcome");
            checker.requestEnded(node.station, info.requestId, info.outcome);
        }
        // Only requests are answered. Without the test on the top bit two applications would go on
        // answering each other's responses. The length test comes first because byte 6 is read
        // next.
        if (message.wParam == 0 && packet->length >= rules::kMinFrame && packet->data[6] < 0x80 &&
            node.random.chance(500)) {
            const auto answer = responseFrame(*packet);
            node.engine->sendRsp(packet->ip, packet->port, answer.data(), kFrameLength);
        }
        // Has to stay the last use of the packet: the delivery info and the answer above are both
        // taken from it, and afterwards it belongs to the engine again.
        node.engine->recoverPacket(packet);
    }
}

// The device at the far end of the serial line: writes events, cuts the
// host's bytes into frames and acknowledges most requests among them.
void runFarEnd(platform::sim::SerialLine& line, Random random, Nanos stopAt, const Nanos& quietAt, bool bursts) {
    World& world = World::instance();
    std::vector<std::uint8_t> held;
    int number = 0;
    Nanos nextEvent = world.now() + random.between(0, kSecond);
    while (world.now() < quietAt) {
        if (world.now() >= nextEvent && world.now() < stopAt) {
            // Without bursts no number is drawn here, so the generator's later values, and with
            // them the traces of ordinary runs, stay as they are.
            const int events = bursts ? 1 + static_cast<int>(random.below(3)) : 1;
            for (int i = 0; i < events; ++i) {
                const std::uint8_t cmdType = kRequestTypes[random.below(sizeof kRequestTypes)];
                // Station 9 puts 10 in byte 1, which no node uses: the host has 1 and the devices
                // 2 to 4. With 0 retries the far end does not repeat an event.
                const auto frame = requestFrame(9, number++, cmdType, 1, 0);
                world.farWrite(line, frame.data(), kFrameLength);
            }
            nextEvent = world.now() + random.between(200 * kMillisecond, 2 * kSecond);
        }
        const Nanos until = world.now() < stopAt ? std::min(nextEvent, quietAt) : quietAt;
        // The read ends after a virtual second at the latest, so that the loop sees quietAt soon
        // after runSeed has set it.
        const auto bytes = world.farRead(line, std::min(until, world.now() + kSecond));
        held.insert(held.end(), bytes.begin(), bytes.end());
        // Byte 0 is the frame's length. With 12 there and 7 bytes held, the loop stops and the
        // part frame waits for the next read.
        while (!held.empty() && held.size() >= held[0]) {
            // No frame is this short, so the byte cannot start one. Dropping a single byte at a
            // time finds the next possible start, and it also keeps a zero length from looping
            // without progress.
            if (held[0] < rules::kMinFrame) {
                held.erase(held.begin());
                continue;
            }
            const std::vector<std::uint8_t> frame(held.begin(), held.begin() + held[0]);
            held.erase(held.begin(), held.begin() + held[0]);
            if (rules::isAcknowledged(frame[6]) && random.chance(700)) {
                const auto ack = rules::ackOf(frame.data());
                world.farWrite(line, ack.data(), rules::kAckLength);
            }
        }
    }
}

// Chunks of 1 to 40 bytes can split a 12-byte frame or join several. At ten bits a byte, 100000 ns
// per byte is 100 kbaud and 1000000 ns is 10 kbaud.
platform::sim::LineFaults lineFaultsOf(Random& random) {
    platform::sim::LineFaults faults;
    faults.maxChunk = 1 + static_cast<int>(random.below(40));
    faults.byteTime = random.between(100000, 1000000);  // about 10 to 100 kbaud
    faults.stallPerMille = static_cast<int>(random.below(100));
    faults.stallTime = random.between(10 * kMillisecond, 2 * kSecond);
    faults.garbagePerMille = static_cast<int>(random.below(200));
    faults.hangUpPerMille = static_cast<int>(random.below(50));
    return faults;
}

// One run in five keeps the default faults. Otherwise up to 399 frames in a thousand are lost and
// up to 149 doubled, and the longest delay is drawn from the shortest upwards so that the range
// cannot be reversed.
platform::sim::NetworkFaults faultsOf(Random& random) {
    platform::sim::NetworkFaults faults;
    if (random.chance(200)) return faults;  // a clean network
    faults.lossPerMille = static_cast<int>(random.below(400));
    faults.duplicatePerMille = static_cast<int>(random.below(150));
    faults.minDelay = kMillisecond;
    faults.maxDelay = random.between(kMillisecond, 300 * kMillisecond);
    return faults;
}

}  // namespace

RunResult runSeed(std::uint64_t seed, int trafficSeconds, bool bursts) {
    World& world = World::instance();
    // The scenario's choices come from a generator of their own. The order of the draws below is
    // part of what a seed means: a draw added or moved changes every later choice.
    Random scenario(seed ^ 0x51D0C0DEull);
    Checker checker;
    world.begin(seed, faultsOf(scenario), &checker);

    const int deviceCount = 1 + static_cast<int>(scenario.below(3));
    const bool withSerial = scenario.chance(500);
    platform::sim::SerialLine* line = nullptr;
    if (withSerial) {
        platform::sim::LineFaults lineFaults = lineFaultsOf(scenario);
        // Set apart from the drawn faults, so that bursts does not shift the scenario's draws.
        lineFaults.bunched = bursts;
        line = &world.makeLine(kComNumber, lineFaults);
    }
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i <= deviceCount; ++i) {
        auto node = std::make_unique<Node>();
        node->index = i;
        // A generator for each node makes its choices independent of how the threads take turns.
        node->random = Random(scenario.next());
        node->station.port = static_cast<std::uint16_t>(i == 0 ? kHostPort : kFirstDevicePort + i - 1);
        node->station.logFolder = i == 0 ? "host" : "device" + std::to_string(i);
        node->station.appWindow = createMessageWindow();
        node->engine = std::make_unique<MutualEngine>(FrameRules::kiv());
        node->engine->setLogFolder(node->station.logFolder.c_str());
        // The node lives behind a unique_ptr, so this address stays good when the vector grows.
        checker.addStation(&node->station);
        nodes.push_back(std::move(node));
    }
    // A second loop, so that the checker knows every station before the first engine can send.
    for (auto& node : nodes) {
        node->engine->start(node->station.appWindow, kDeliveryMessage);
        node->station.engineWindow = node->engine->getWnd();
        node->engine->openUdp(node->station.port);
        if (node->index == 0) {
            for (int i = 0; i < deviceCount; ++i) node->peers.push_back(static_cast<std::uint16_t>(kFirstDevicePort + i));
            // The serial peer joins the host's choices only when the port opened; otherwise its
            // application would send to a line that is not there.
            if (withSerial && node->engine->openSerial(kComNumber, 9600)) {
                node->peers.push_back(kSerialPeer);
                checker.addSerialLine(kComNumber, node->station);
            }
        } else {
            node->peers.push_back(kHostPort);
        }
    }

    const Nanos stopAt = world.now() + trafficSeconds * kSecond;
    // The threads hold a reference to this variable, so it has to outlive them; the joins below
    // see to that.
    Nanos quietAt = platform::sim::kNever;
    for (auto& node : nodes) {
        Node* running = node.get();
        running->app.start([running, &checker, stopAt, &quietAt] { runApplication(*running, checker, stopAt, quietAt); });
    }
    platform::Thread farEnd;
    if (line != nullptr) {
        const Random farRandom(scenario.next());
        farEnd.start([line, farRandom, stopAt, &quietAt, bursts] { runFarEnd(*line, farRandom, stopAt, quietAt, bursts); });
    }
    // After the traffic: wait until every request has ended, then let the
    // applications take what is left.
    world.sleepUntil(stopAt);
    const Nanos limit = stopAt + kQuietLimit;
    // Asks once per virtual second. A request that never ends cannot hold the run beyond the
    // limit, and the count that is left then goes to checkQuiet.
    for (;;) {
        std::size_t pending = 0;
        for (auto& node : nodes) pending += node->engine->pendingRequests();
        if (pending == 0 || world.now() >= limit) break;
        world.sleepUntil(world.now() + kSecond);
    }
    quietAt = world.now() + 2 * kSecond;
    for (auto& node : nodes) node->app.join();
    if (farEnd.joinable()) farEnd.join();
    RunResult result;
    for (auto& node : nodes) {
        const MutualCounters counters = node->engine->getCounters();
        // Done before close, because closing gives up the requests still queued and would hide one
        // that had not ended.
        checker.checkQuiet(node->station, node->engine->pendingRequests(), counters);
        result.requests += counters.requestsQueued;
        result.framesSent += counters.udpFramesSent;
        result.acks += counters.acksSent;
    }
    for (auto& node : nodes) node->engine->close();
    // All engines are closed before the first is destroyed, and the windows they post to go later
    // still.
    for (auto& node : nodes) node->engine.reset();
    checker.checkComplete();
    for (auto& node : nodes) {
        checker.checkLog(node->station);
        destroyMessageWindow(node->station.appWindow);
    }

    result.steps = world.steps();
    result.forgedSerialFrames = checker.forgedFrames();
    result.virtualSeconds = static_cast<double>(world.now()) / kSecond;
    // Read after the last check, so that a failure found in the logs counts too, and before
    // world.end.
    result.ok = !checker.failed();
    result.invariant = checker.failedInvariant();
    result.step = checker.failedStep();
    result.digest = world.digest();
    world.end();
    return result;
}

}  // namespace mutual::simulation
