#include "checker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/byte_order.h"
#include "kiv_rules.h"
#include "mutual/outcome.h"
#include "mutual/packet.h"

namespace mutual::simulation {

namespace {

using platform::sim::kMillisecond;
using platform::sim::kSecond;
using platform::sim::Nanos;
using platform::sim::World;

// The serial peer's stand-in for a port in the checker's keys.
constexpr std::uint16_t kSerialPeer = 0xFFFF;
constexpr int kAckLength = rules::kAckLength;
// The engine's retry pass: a resend comes within one pass of its time.
constexpr Nanos kTick = 100 * kMillisecond;

std::uint8_t cmdOf(const std::uint8_t* frame) { return frame[rules::kCmd]; }

// Bytes 1..5, which an acknowledgement carries back, and the command type.
Bytes ackKey(const std::uint8_t* frame, std::uint8_t cmdType) { return {frame[1], frame[2], frame[3], frame[4], frame[5], cmdType}; }

std::string logText(bool incoming, std::uint16_t peerPort, const std::uint8_t* data, int length) {
    return rules::logLine(incoming, base::ipv4(127, 0, 0, 1), peerPort, data, length);
}

// The frame, or the frame with the two bytes after it that the length+2
// allowance takes along.
bool sameFrame(const Bytes& delivered, const Bytes& written) {
    if (delivered == written) return true;
    return delivered.size() == written.size() + 2 && std::equal(written.begin(), written.end(), delivered.begin());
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
    if (rules::isAck(data, length)) {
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

// The first send as soon as the request heads its queue, then one resend
// every interval seconds, no more than the retries allow; the request
// carries its interval (byte 7) and retries (byte 8).
void Checker::checkResend(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data, int length) {
    if (length < 12) return;
    const Nanos now = World::instance().now();
    const Bytes bytes(data, data + length);
    Sends& sends = requestSends[{fromPort, toPort, bytes}];
    if (sends.count > 0) {
        const Nanos gap = now - sends.last;
        const Nanos due = data[7] * kSecond;
        if (gap < due - kTick || gap > due + kTick) fail("resend schedule");
        if (sends.count > data[8]) fail("resend count");
    } else {
        sends.first = now;
        auto unsent = unsentHeads.find({fromPort, toPort, bytes});
        if (unsent != unsentHeads.end()) {
            if (now - unsent->second > kTick) fail("next request sent at once");
            unsentHeads.erase(unsent);
        }
        const ShadowQueue& queue = shadowQueues[{fromPort, toPort}];
        if (!queue.requests.empty() && queue.requests.front() == bytes && now - queue.headSince > kTick) {
            fail("next request sent at once");
        }
    }
    ++sends.count;
    sends.last = now;
}

// The request at the head of the queue ended. It must have been on the
// wire, and the next one goes out at once.
void Checker::popHead(std::uint16_t port, std::uint16_t peer, ShadowQueue& queue) {
    auto sends = requestSends.find({port, peer, queue.requests.front()});
    if (sends == requestSends.end() || sends->second.count == 0) {
        // Answered within the batch of datagrams that made it the head: its
        // send waits for the batch's end, and must come then.
        unsentHeads[{port, peer, queue.requests.front()}] = queue.headSince;
    }
    queue.requests.pop_front();
    if (!queue.requests.empty()) becameHead(port, peer, queue);
}

// The engine sends the next request before it tells of the end of the one
// before (a give-up is posted after): its first send may come just before.
void Checker::becameHead(std::uint16_t port, std::uint16_t peer, const ShadowQueue& queue) {
    const Nanos now = World::instance().now();
    const_cast<ShadowQueue&>(queue).headSince = now;
    auto sends = requestSends.find({port, peer, queue.requests.front()});
    if (sends != requestSends.end() && sends->second.count > 0 &&
        (sends->second.first > now + kTick || sends->second.first < now - kTick)) {
        fail("next request sent at once");
    }
}

void Checker::datagramReceived(std::uint16_t port, std::uint16_t fromPort, const std::uint8_t* data, int length) {
    Traffic& own = traffic[port];
    ++own.received;
    if (!rules::isValid(data, length) || fromPort == port) return;
    own.logLines.push_back(logText(true, fromPort, data, length));
    expectedUdp[{port, fromPort}].emplace_back(data, data + length);
    // Head-of-queue matching, on the engine's thread, as the engine does it.
    const std::uint8_t cmdType = cmdOf(data);
    if (!rules::isResponse(cmdType)) return;
    // A head whose send call has not returned is still on its way into the
    // engine (the call queues it under the engine's lock, which this thread
    // holds now): the engine's queue does not hold it yet.
    ShadowQueue& queue = shadowQueues[{port, fromPort}];
    if (!queue.requests.empty() && (queue.requests.front()[rules::kCmd] | 0x80) == cmdType &&
        entering.count(queue.requests.front()) == 0) {
        requestEnds[queue.requests.front()] = 1;  // answered
        popHead(port, fromPort, queue);
    }
}

void Checker::messageTaken(HWND, UINT, WPARAM, LPARAM) {}

void Checker::messageRefused(HWND window, UINT, WPARAM, LPARAM) {
    if (Station* station = stationOfAppWindow(window)) refusingStations.insert(station->port);
}

void Checker::requestSending(const Station& station, std::uint16_t peer, const Bytes& request) {
    ShadowQueue& queue = shadowQueues[{station.port, peer}];
    queue.requests.push_back(request);
    if (queue.requests.size() == 1) becameHead(station.port, peer, queue);
    requestEnds[request] = 0;
    entering.insert(request);
}

void Checker::requestRefused(const Station& station, std::uint16_t peer) {
    std::deque<Bytes>& queue = shadowQueues[{station.port, peer}].requests;
    if (queue.empty()) {
        fail("request ends exactly once");
        return;
    }
    requestEnds.erase(queue.back());
    entering.erase(queue.back());
    queue.pop_back();
}

void Checker::requestNumbered(const Station& station, std::uint32_t requestId, std::uint16_t peer,
                              const Bytes& request) {
    entering.erase(request);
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
    // are checked by their ends and by the acknowledgements read in time.
    if (found->second.first != kSerialPeer) {
        auto ends = requestEnds.find(found->second.second);
        const int seen = ends == requestEnds.end() ? -1 : ends->second;
        if (seen != -1 && seen != (outcome == MUTUAL_OUTCOME_ANSWERED ? 1 : 2)) {
            fail(seen == 1 ? "request answered, not given up" : "request outcome");
        }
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
        serialGivenUp(*station, bytes);
        return;
    }
    if (wParam == 1) {
        // A give-up ends the head request of its queue, once, unless its
        // answer came.
        ShadowQueue& queue = shadowQueues[{station->port, peer}];
        auto ends = requestEnds.find(bytes);
        if (ends != requestEnds.end() && ends->second == 1) {
            fail("request answered, not given up");
            return;
        }
        if (ends == requestEnds.end() || ends->second != 0 || queue.requests.empty() ||
            queue.requests.front() != bytes) {
            fail("request ends exactly once");
            return;
        }
        ends->second = 2;  // given up
        popHead(station->port, peer, queue);
        return;
    }
    if (packet->ip == 0) {
        deliveredSerial(*station, bytes);
    } else {
        deliveredUdp(*station, peer, bytes);
    }
    const std::uint8_t cmdType = cmdOf(packet->data);
    if (rules::isAcknowledged(cmdType)) ++delivered[{station->port, peer, ackKey(packet->data, cmdType)}];
}

// Every valid frame an engine reads from another socket is delivered once,
// in the order read from its peer.
void Checker::deliveredUdp(const Station& station, std::uint16_t peer, const Bytes& bytes) {
    std::deque<Bytes>& queue = expectedUdp[{station.port, peer}];
    auto found = std::find(queue.begin(), queue.end(), bytes);
    if (found == queue.end()) {
        fail(sentFrames.count({peer, station.port, bytes}) == 0 ? "frame delivered that was not sent"
                                                               : "frame delivered once");
        return;
    }
    if (found != queue.begin() && refusingStations.count(station.port) == 0) fail("every frame delivered, in order");
    queue.erase(queue.begin(), found + 1);
}

// Every frame the far end wrote comes out once, in order, as soon as its
// last byte was read. On the serial line a read that is a whole frame by
// itself can carry two bytes after it (the length+2 allowance): noise, or the
// first two bytes of the next frame, which is then lost (excused, see
// markSwallowed); noise can pass the checksum (counted, see
// docs/reliability.md).
void Checker::deliveredSerial(const Station& station, const Bytes& bytes) {
    Line* line = lineOfHost(station.port);
    if (line == nullptr) {
        fail("frame delivered that was not sent");
        return;
    }
    traffic[station.port].serialLogLines.push_back(
        rules::logLine(true, 0, line->comNumber, bytes.data(), static_cast<int>(bytes.size())));
    std::size_t at = 0;
    while (at < line->expected.size() && line->expected[at].read && !sameFrame(bytes, line->expected[at].bytes)) ++at;
    if (at < line->expected.size() && line->expected[at].read) {
        const bool skipped = std::any_of(line->expected.begin(), line->expected.begin() + static_cast<std::ptrdiff_t>(at),
                                         [](const FarFrame& frame) { return !frame.swallowed; });
        if (skipped && !line->disturbed && refusingStations.count(station.port) == 0) {
            fail("every frame delivered, in order");
        }
        if (bytes.size() > line->expected[at].bytes.size()) markSwallowed(*line, at);
        line->expected.erase(line->expected.begin(), line->expected.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        line->disturbed = false;
        return;
    }
    ++forgedSerialFrames;
    const bool inStream = std::search(line->stream.begin(), line->stream.begin() + static_cast<std::ptrdiff_t>(line->readBytes),
                                      bytes.begin(), bytes.end()) != line->stream.begin() + static_cast<std::ptrdiff_t>(line->readBytes);
    if (!rules::isChecked(bytes.data(), static_cast<int>(bytes.size())) || !inStream) {
        fail("frame delivered that was not sent");
    }
    line->disturbed = true;
}

// The frame right after the one delivered with two bytes more than its
// length began with those two bytes: the reassembler took them along.
void Checker::markSwallowed(Line& line, std::size_t at) {
    if (at + 1 >= line.expected.size()) return;
    FarFrame& next = line.expected[at + 1];
    if (next.end - next.bytes.size() != line.expected[at].end) return;
    next.swallowed = true;
    // A lost acknowledgement answers nothing: its request may be given up.
    if (next.read && rules::isAck(next.bytes.data(), static_cast<int>(next.bytes.size()))) {
        line.ackRead.erase(ackKey(next.bytes.data(), static_cast<std::uint8_t>(cmdOf(next.bytes.data()) & 0x7F)));
    }
}

// A serial request is not given up once its acknowledgement was read: the
// reader matched it against the head of the queue, which it was.
void Checker::serialGivenUp(const Station& station, const Bytes& request) {
    Line* line = lineOfHost(station.port);
    if (line == nullptr || request.size() < static_cast<std::size_t>(kAckLength)) return;
    auto read = line->ackRead.find(ackKey(request.data(), cmdOf(request.data())));
    if (read != line->ackRead.end() && read->second < World::instance().now()) fail("request answered, not given up");
}

Checker::Line* Checker::lineOfHost(std::uint16_t port) {
    for (auto& [com, line] : lines) {
        if (line.hostPort == port) return &line;
    }
    return nullptr;
}

void Checker::addSerialLine(unsigned int comNumber, const Station& station) {
    Line& line = lines[comNumber];
    line.hostPort = station.port;
    line.comNumber = comNumber;
}

void Checker::serialQueued(unsigned int comNumber, const std::uint8_t* data, int length, bool garbage) {
    auto found = lines.find(comNumber);
    if (found == lines.end()) return;
    Line& line = found->second;
    line.stream.insert(line.stream.end(), data, data + length);
    if (garbage) return;
    // The far end writes one whole frame at a time.
    line.expected.push_back({Bytes(data, data + length), line.stream.size(), false});
    sentFrames.emplace(kSerialPeer, line.hostPort, Bytes(data, data + length));
}

void Checker::serialRead(unsigned int comNumber, const std::uint8_t*, int length) {
    auto found = lines.find(comNumber);
    if (found == lines.end()) return;
    Line& line = found->second;
    line.readBytes += static_cast<std::size_t>(length);
    for (FarFrame& frame : line.expected) {
        if (frame.end > line.readBytes) break;
        if (frame.read) continue;
        frame.read = true;
        if (!line.disturbed && rules::isAck(frame.bytes.data(), static_cast<int>(frame.bytes.size()))) {
            line.ackRead.emplace(ackKey(frame.bytes.data(), static_cast<std::uint8_t>(cmdOf(frame.bytes.data()) & 0x7F)),
                                 World::instance().now());
        }
    }
}

// What the host writes: whole frames, one after another, each logged as
// sent; its acknowledgements follow the ack rule.
void Checker::serialWritten(unsigned int comNumber, const std::uint8_t* data, int length, bool delivered) {
    auto found = lines.find(comNumber);
    if (found == lines.end()) return;
    Line& line = found->second;
    line.fromHost.insert(line.fromHost.end(), data, data + length);
    if (!delivered) {
        for (int at = 0; at < length && data[at] > 0; at += data[at]) ++line.framesHungUp;
    }
    while (!line.fromHost.empty()) {
        const std::size_t size = line.fromHost[0];
        if (size < static_cast<std::size_t>(rules::kMinFrame)) {
            fail("serial frames written whole");
            line.fromHost.clear();
            return;
        }
        if (line.fromHost.size() < size) return;
        const Bytes frame(line.fromHost.begin(), line.fromHost.begin() + static_cast<std::ptrdiff_t>(size));
        line.fromHost.erase(line.fromHost.begin(), line.fromHost.begin() + static_cast<std::ptrdiff_t>(size));
        traffic[line.hostPort].serialLogLines.push_back(
            rules::logLine(false, 0, comNumber, frame.data(), static_cast<int>(frame.size())));
        if (rules::isAck(frame.data(), static_cast<int>(frame.size()))) {
            ++serialAcks[line.hostPort];
            checkAck(line.hostPort, kSerialPeer, frame.data());
        }
    }
}

void Checker::checkQuiet(const Station& station, std::size_t pendingRequests, const MutualCounters& counters) {
    for (const auto& [key, queue] : shadowQueues) {
        if (key.first == station.port && !queue.requests.empty()) fail("request ends exactly once");
    }
    if (pendingRequests != 0) fail("request ends exactly once");
    if (!numbered.empty()) fail("request ends exactly once");  // a numbered request without an outcome
    const Traffic& own = traffic[station.port];
    const std::uint64_t acksOnLine = serialAcks[station.port];
    // Frames that waited behind a write the hung-up line never took are
    // dropped by the port unwritten; it counts them with the failed writes.
    const Line* line = lineOfHost(station.port);
    const std::uint64_t unwritten =
        line == nullptr ? 0 : counters.serialWritesFailed - std::min(counters.serialWritesFailed, line->framesHungUp);
    if (line != nullptr) lines[line->comNumber].unwritten = unwritten;
    if (counters.udpFramesSent != own.sent || counters.acksSent < own.acks + acksOnLine ||
        counters.acksSent > own.acks + acksOnLine + unwritten) {
        fail("counters");
    }
    if (counters.udpFramesReceived + counters.droppedInvalidLength + counters.droppedOwnDatagram +
            counters.droppedTooLong !=
        own.received) {
        fail("counters");
    }
    if (counters.requestsQueued != station.requestsSent) fail("counters");
    if (counters.packetsOut != 0) fail("packet back in its pool");
}

void Checker::checkComplete() {
    if (!unsentHeads.empty()) fail("next request sent at once");
    for (const auto& [key, queue] : expectedUdp) {
        if (!queue.empty() && refusingStations.count(key.first) == 0) fail("every frame delivered, in order");
    }
    for (const auto& [com, line] : lines) {
        if (line.disturbed || refusingStations.count(line.hostPort) != 0) continue;
        for (const FarFrame& frame : line.expected) {
            if (frame.read && !frame.swallowed) fail("every frame delivered, in order");
        }
    }
    std::map<std::uint16_t, std::uint64_t> serialMissing;  // by the host's port
    for (const auto& [key, count] : delivered) {
        if (acked[key] == count || refusingStations.count(std::get<0>(key)) != 0) continue;
        if (std::get<1>(key) == kSerialPeer && acked[key] < count) {
            serialMissing[std::get<0>(key)] += static_cast<std::uint64_t>(count - acked[key]);
        } else {
            fail("every request acknowledged");
        }
    }
    for (const auto& [port, missing] : serialMissing) {
        const Line* line = lineOfHost(port);
        if (line == nullptr || missing > line->unwritten) fail("every request acknowledged");
    }
}

// The frame lines of the engine's log files are exactly the frames it sent
// and received, the received ones in the order they were read and the sent
// ones in the order they went, for UDP and the serial line apart. The two
// directions are compared apart: the engine reads a socket notification's
// datagrams in one batch and sends what it answers at the end, while its
// log keeps each frame's line followed by the lines of what it answered.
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
    const Traffic& own = traffic[station.port];
    std::vector<std::string> expected = own.logLines;
    expected.insert(expected.end(), own.serialLogLines.begin(), own.serialLogLines.end());
    const std::set<std::string> frameLines(expected.begin(), expected.end());
    std::vector<std::string> logged;
    for (const std::string& line : lines) {
        if (frameLines.count(line) != 0) logged.push_back(line);
    }
    auto part = [](const std::vector<std::string>& all, bool incoming, bool serial) {
        std::vector<std::string> one;
        for (const std::string& line : all) {
            const bool lineIncoming = line.compare(0, 5, "from ") == 0;
            const bool lineSerial = line.compare(5, 15, "000.000.000.000") == 0;
            if (lineIncoming == incoming && lineSerial == serial) one.push_back(line);
        }
        return one;
    };
    for (const bool incoming : {true, false}) {
        for (const bool serial : {false, true}) {
            const std::vector<std::string> got = part(logged, incoming, serial);
            const std::vector<std::string> want = part(expected, incoming, serial);
            if (serial && !incoming) {
                // Frames the port dropped unwritten behind a hung-up line
                // were logged when they were sent.
                const Line* line = lineOfHost(station.port);
                const std::uint64_t unwritten = line == nullptr ? 0 : line->unwritten;
                std::size_t at = 0;
                for (const std::string& one : got) {
                    if (at < want.size() && one == want[at]) ++at;
                }
                if (at != want.size() || got.size() > want.size() + unwritten) fail("log lines match frames");
            } else if (got != want) {
                fail("log lines match frames");
            }
        }
    }
}

}  // namespace mutual::simulation
