#include "checker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/byte_order.h"
#include "mutual/outcome.h"
#include "mutual/packet.h"
#include "protocol/kiv_frame.h"

namespace mutual::simulation {

namespace {

using platform::sim::kMillisecond;
using platform::sim::kSecond;
using platform::sim::World;

// The serial peer's stand-in for a port in the checker's keys.
constexpr std::uint16_t kSerialPeer = 0xFFFF;
constexpr int kAckLength = 8;
// The engine's retry pass: a resend comes within one pass of its time.
constexpr platform::sim::Nanos kTick = 100 * kMillisecond;

std::uint8_t cmdOf(const std::uint8_t* frame) { return frame[kiv::kCmdTypeOffset]; }

bool isAck(const std::uint8_t* data, int length) { return length == kAckLength && cmdOf(data) >= 0x80; }

// Bytes 1..5, which an acknowledgement carries back, and the command type.
Bytes ackKey(const std::uint8_t* frame, std::uint8_t cmdType) { return {frame[1], frame[2], frame[3], frame[4], frame[5], cmdType}; }

bool acknowledgedKind(std::uint8_t cmdType) { return kiv::kindOf(cmdType) == kiv::CommandKind::request; }

std::string logText(bool incoming, std::uint16_t peerPort, const std::uint8_t* data, int length) {
    return kiv::logLine(incoming, base::ipv4(127, 0, 0, 1), base::toNetworkOrder16(peerPort), data, length);
}

}  // namespace

void Checker::fail(const char* invariant) {
    if (!failure.empty()) return;
    failure = invariant;
    failureStep = World::instance().steps();
}

Station* Checker::stationOfPort(std::uint16_t port) {
    for (Station* station : stations) {
        if (station->port == port) return station;
    }
    return nullptr;
}

Station* Checker::stationOfAppWindow(HWND window) {
    for (Station* station : stations) {
        if (station->appWindow == window) return station;
    }
    return nullptr;
}

Station* Checker::stationOfEngineWindow(HWND window) {
    for (Station* station : stations) {
        if (station->engineWindow == window) return station;
    }
    return nullptr;
}

void Checker::datagramSent(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data, int length) {
    Traffic& own = traffic[fromPort];
    ++own.sent;
    own.logLines.push_back(logText(false, toPort, data, length));
    sentFrames.emplace(fromPort, toPort, Bytes(data, data + length));
    if (isAck(data, length)) {
        ++own.acks;
        checkAck(fromPort, toPort, data);
    } else if (length > kAckLength && cmdOf(data) < 0x80) {
        checkResend(fromPort, toPort, data, length);
    }
}

// A Kiv request is acknowledged only once it was delivered: every ack needs
// a delivery of its own. An ack of a 0x80 frame finds no 0x00 request
// delivered with its bytes, so it breaks the same rule.
void Checker::checkAck(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data) {
    const Key key{fromPort, toPort, ackKey(data, static_cast<std::uint8_t>(cmdOf(data) & 0x7F))};
    if (++acked[key] > delivered[key]) fail("ack rule");
}

// The first send, then one resend every interval seconds, no more than the
// retries allow; the request carries its interval (byte 7) and retries
// (byte 8).
void Checker::checkResend(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data, int length) {
    if (length < 12) return;
    const platform::sim::Nanos now = World::instance().now();
    Sends& sends = requestSends[{fromPort, toPort, Bytes(data, data + length)}];
    if (sends.count > 0) {
        const platform::sim::Nanos gap = now - sends.last;
        const platform::sim::Nanos due = data[7] * kSecond;
        if (gap < due - kTick || gap > due + kTick) fail("resend schedule");
        if (sends.count > data[8]) fail("resend count");
    }
    ++sends.count;
    sends.last = now;
}

void Checker::datagramReceived(std::uint16_t port, std::uint16_t fromPort, const std::uint8_t* data, int length) {
    Traffic& own = traffic[port];
    ++own.received;
    if (!kiv::isValidFrame(data, length)) return;
    own.logLines.push_back(logText(true, fromPort, data, length));
    // Head-of-queue matching, on the engine's thread, as the engine does it.
    const std::uint8_t cmdType = cmdOf(data);
    if (cmdType < 0x80) return;
    std::deque<Bytes>& queue = shadowQueues[{port, fromPort}];
    if (!queue.empty() && (queue.front()[kiv::kCmdTypeOffset] | 0x80) == cmdType) {
        requestEnds[queue.front()] = 1;  // answered
        queue.pop_front();
    }
}

void Checker::messageTaken(HWND, UINT, WPARAM, LPARAM) {}

void Checker::requestSending(const Station& station, std::uint16_t peer, const Bytes& request) {
    shadowQueues[{station.port, peer}].push_back(request);
    requestEnds[request] = 0;
}

void Checker::requestRefused(const Station& station, std::uint16_t peer) {
    std::deque<Bytes>& queue = shadowQueues[{station.port, peer}];
    if (queue.empty()) {
        fail("request ends exactly once");
        return;
    }
    requestEnds.erase(queue.back());
    queue.pop_back();
}

void Checker::requestNumbered(const Station& station, std::uint32_t requestId, std::uint16_t peer,
                              const Bytes& request) {
    const auto key = std::make_pair(station.port, requestId);
    if (requestId == 0 || numbered.count(key) != 0 || reported.count(key) != 0) {
        fail("request outcome");
        return;
    }
    numbered[key] = {peer, request};
}

// The outcome the library reports is the one the checker's model of the
// peer's queue saw: answered by a matching response, or given up.
void Checker::requestEnded(const Station& station, std::uint32_t requestId, int outcome) {
    const auto key = std::make_pair(station.port, requestId);
    auto found = numbered.find(key);
    if (found == numbered.end() || !reported.insert(key).second) {
        fail("request ends exactly once");
        return;
    }
    // The serial reader matches on a thread of its own: the serial requests
    // are checked by their ends alone.
    if (found->second.first != kSerialPeer) {
        auto ends = requestEnds.find(found->second.second);
        const int seen = ends == requestEnds.end() ? -1 : ends->second;
        if (seen != -1 && seen != (outcome == MUTUAL_OUTCOME_ANSWERED ? 1 : 2)) fail("request outcome");
    }
    numbered.erase(found);
}

void Checker::messagePosted(HWND window, UINT, WPARAM wParam, LPARAM lParam) {
    Station* station = stationOfAppWindow(window);
    if (station == nullptr) return;
    const auto* packet = reinterpret_cast<const CPacket*>(lParam);
    const std::uint16_t peer = packet->ip == 0 ? kSerialPeer : base::toHostOrder16(packet->port);
    Bytes bytes(packet->data, packet->data + packet->length);
    if (wParam == 1 && packet->ip == 0) {
        if (!serialEnded.insert(bytes).second) fail("request ends exactly once");
        return;
    }
    if (wParam == 1) {
        // A give-up ends the head request of its queue, once.
        std::deque<Bytes>& queue = shadowQueues[{station->port, peer}];
        auto ends = requestEnds.find(bytes);
        if (ends == requestEnds.end() || ends->second != 0 || queue.empty() || queue.front() != bytes) {
            fail("request ends exactly once");
            return;
        }
        ends->second = 2;  // given up
        queue.pop_front();
        return;
    }
    if (sentFrames.count({peer, station->port, bytes}) == 0) {
        // On the serial line a read that is a whole frame by itself (length
        // byte + 2 allowed, checksum untested) is taken as one, even when it
        // is the tail of a real frame: counted, not failed (see
        // docs/reliability.md).
        if (peer == kSerialPeer) {
            ++forgedSerialFrames;
        } else {
            fail("frame delivered that was not sent");
        }
    }
    const std::uint8_t cmdType = cmdOf(packet->data);
    if (acknowledgedKind(cmdType)) ++delivered[{station->port, peer, ackKey(packet->data, cmdType)}];
}

void Checker::serialFrameWritten(std::uint16_t hostPort, const Bytes& frame) {
    sentFrames.emplace(kSerialPeer, hostPort, frame);
}

void Checker::serialFrameRead(std::uint16_t hostPort, const Bytes& frame) {
    if (isAck(frame.data(), static_cast<int>(frame.size()))) {
        ++serialAcksRead[hostPort];
        checkAck(hostPort, kSerialPeer, frame.data());
    }
}

void Checker::checkQuiet(const Station& station, std::size_t pendingRequests, const MutualCounters& counters) {
    for (const auto& [key, queue] : shadowQueues) {
        if (key.first == station.port && !queue.empty()) fail("request ends exactly once");
    }
    if (pendingRequests != 0) fail("request ends exactly once");
    if (!numbered.empty()) fail("request ends exactly once");  // a numbered request without an outcome
    const Traffic& own = traffic[station.port];
    // Acknowledgements on the serial line are counted too; those the far end
    // read are a lower bound (a hung-up line loses some).
    const std::uint64_t serialAcks = serialAcksRead[station.port];
    if (counters.udpFramesSent != own.sent || counters.acksSent < own.acks + serialAcks) fail("counters");
    if (serialAcks == 0 && counters.serialFramesSent == 0 && counters.acksSent != own.acks) fail("counters");
    if (counters.udpFramesReceived + counters.droppedInvalidLength + counters.droppedOwnDatagram +
            counters.droppedTooLong !=
        own.received) {
        fail("counters");
    }
    if (counters.requestsQueued != station.requestsSent) fail("counters");
    if (counters.packetsOut != 0) fail("packet back in its pool");
}

// The frame lines of the engine's log files are exactly the frames it sent
// and received, the received ones in the order they were read and the sent
// ones in the order they went. The two directions are compared apart: the
// engine reads a socket notification's datagrams in one batch and sends
// what it answers at the end, while its log keeps each frame's line
// followed by the lines of what it answered.
void Checker::checkLog(const Station& station) {
    const std::string prefix = "./" + station.logFolder + "/";
    std::vector<std::string> lines;
    for (const auto& [path, contents] : World::instance().files()) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::size_t at = 0;
        while (at < contents.size()) {
            std::size_t end = contents.find("\r\n", at);
            if (end == std::string::npos) {
                fail("log lines match frames");  // a line without its end
                return;
            }
            // "YYYY-MM-DD HH:MM:SS " before the text.
            if (end - at > 20) lines.push_back(contents.substr(at + 20, end - at - 20));
            at = end + 2;
        }
    }
    const std::vector<std::string>& expected = traffic[station.port].logLines;
    const std::set<std::string> frameLines(expected.begin(), expected.end());
    std::vector<std::string> logged;
    for (const std::string& line : lines) {
        if (frameLines.count(line) != 0) logged.push_back(line);
    }
    auto direction = [](const std::vector<std::string>& all, bool incoming) {
        std::vector<std::string> one;
        for (const std::string& line : all) {
            if ((line.compare(0, 5, "from ") == 0) == incoming) one.push_back(line);
        }
        return one;
    };
    if (direction(logged, true) != direction(expected, true) || direction(logged, false) != direction(expected, false)) {
        fail("log lines match frames");
    }
}

}  // namespace mutual::simulation
