// The invariants of a simulated run, checked as the world reports what
// happens and once more at the end. The first broken one is kept, with the
// step at which it broke.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mutual/counters.h"
#include "mutual/win_types.h"
#include "platform/sim/world.h"

namespace mutual::simulation {

using Bytes = std::vector<std::uint8_t>;

// What the checker knows of one engine and the application above it.
struct Station {
    std::uint16_t port = 0;
    HWND engineWindow = nullptr;
    HWND appWindow = nullptr;
    std::string logFolder;
    std::uint64_t requestsSent = 0;  // sendReq calls with retries
};

class Checker : public platform::sim::Observer {
public:
    void addStation(Station* station) { stations.push_back(station); }
    void fail(const char* invariant);
    bool failed() const { return !failure.empty(); }
    const std::string& failedInvariant() const { return failure; }
    std::uint64_t failedStep() const { return failureStep; }
    // Serial frames delivered that the far end never wrote as such.
    std::uint64_t forgedFrames() const { return forgedSerialFrames; }

    void datagramSent(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data, int length) override;
    void datagramReceived(std::uint16_t port, std::uint16_t fromPort, const std::uint8_t* data, int length) override;
    void messagePosted(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void messageTaken(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void messageRefused(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void serialQueued(unsigned int comNumber, const std::uint8_t* data, int length, bool garbage) override;
    void serialRead(unsigned int comNumber, const std::uint8_t* data, int length) override;
    void serialWritten(unsigned int comNumber, const std::uint8_t* data, int length, bool delivered) override;

    // COM comNumber is the station's serial line, open.
    void addSerialLine(unsigned int comNumber, const Station& station);

    // The application is about to send a request with retries to a UDP peer
    // (host byte order): it joins the peer's queue in the checker's model
    // before the engine can send it. refused: the send was not taken.
    void requestSending(const Station& station, std::uint16_t peer, const Bytes& request);
    void requestRefused(const Station& station, std::uint16_t peer);
    // The send call numbered the request; a delivery reported its outcome.
    void requestNumbered(const Station& station, std::uint32_t requestId, std::uint16_t peer, const Bytes& request);
    void requestEnded(const Station& station, std::uint32_t requestId, int outcome);

    // Once the traffic has died down, with every engine still open.
    void checkQuiet(const Station& station, std::size_t pendingRequests, const MutualCounters& counters);
    // After the engines are gone: everything they received was delivered,
    // and every request delivered was acknowledged.
    void checkComplete();
    // After the engines are gone and their logs closed.
    void checkLog(const Station& station);

private:
    struct Request {
        Bytes bytes;
        std::uint8_t cmdType;
    };
    // Per engine: what it sent and received, as its log must show it.
    struct Traffic {
        std::vector<std::string> logLines;
        std::vector<std::string> serialLogLines;
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint64_t acks = 0;
    };
    using Key = std::tuple<std::uint16_t, std::uint16_t, Bytes>;  // engine, peer, bytes 1..5 and command type
    struct Sends {
        int count = 0;
        platform::sim::Nanos first = 0;
        platform::sim::Nanos last = 0;
    };
    // The request queue an engine keeps for one peer, as the rules make it:
    // the head has been on the wire since it became the head.
    struct ShadowQueue {
        std::deque<Bytes> requests;
        platform::sim::Nanos headSince = 0;
    };
    // One serial line: the bytes toward the host in the order it reads them,
    // and the far end's frames among them that are still to be delivered.
    struct FarFrame {
        Bytes bytes;
        std::size_t end = 0;  // offset in the stream just past the frame
        bool read = false;
        // Its first two bytes came out as the tail of the frame before, which
        // a read that held both was allowed to take along: it may be lost.
        bool swallowed = false;
    };
    struct Line {
        std::uint16_t hostPort = 0;
        unsigned int comNumber = 0;
        Bytes stream;
        std::size_t readBytes = 0;
        std::deque<FarFrame> expected;
        // A frame came out that the far end never wrote (noise that passes
        // the checksum): the frames around it may be lost by the rules, until
        // the next real frame comes out.
        bool disturbed = false;
        Bytes fromHost;  // written by the host and not yet cut into frames
        // When an acknowledgement of a request (by its bytes 1..5 and
        // command type) was first read while nothing disturbed the line.
        std::map<Bytes, platform::sim::Nanos> ackRead;
        std::uint64_t framesHungUp = 0;  // in writes the hung-up line took none of
        std::uint64_t unwritten = 0;     // dropped behind such writes, never written
    };

    Station* stationOfPort(std::uint16_t port);
    Station* stationOfAppWindow(HWND window);
    Station* stationOfEngineWindow(HWND window);
    void checkAck(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data);
    void checkResend(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data, int length);
    void popHead(std::uint16_t port, std::uint16_t peer, ShadowQueue& queue);
    void becameHead(std::uint16_t port, std::uint16_t peer, const ShadowQueue& queue);
    void deliveredUdp(const Station& station, std::uint16_t peer, const Bytes& bytes);
    void deliveredSerial(const Station& station, const Bytes& bytes);
    void serialGivenUp(const Station& station, const Bytes& request);
    Line* lineOfHost(std::uint16_t port);
    static void markSwallowed(Line& line, std::size_t at);

    std::vector<Station*> stations;
    std::map<std::uint16_t, Traffic> traffic;
    std::set<std::tuple<std::uint16_t, std::uint16_t, Bytes>> sentFrames;  // from, to, bytes
    // The request queue each engine keeps per peer, as the rules make it.
    std::map<std::pair<std::uint16_t, std::uint16_t>, ShadowQueue> shadowQueues;
    // Per engine and peer: the valid frames it read that are still to be
    // delivered, in the order read.
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::deque<Bytes>> expectedUdp;
    std::set<std::uint16_t> refusingStations;  // a delivery refused: completeness not checked
    std::map<unsigned int, Line> lines;
    // Heads that ended before their first send went out: since when they
    // were the head.
    std::map<std::tuple<std::uint16_t, std::uint16_t, Bytes>, platform::sim::Nanos> unsentHeads;
    std::set<Bytes> entering;  // requests whose send call has not returned
    std::map<Bytes, int> requestEnds;  // by the request's bytes: 0 queued, 1 answered, 2 given up
    // Numbered requests whose outcome is not yet reported: their peer and bytes.
    // Keyed by the engine's port and the number its send call gave.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::pair<std::uint16_t, Bytes>> numbered;
    std::set<std::pair<std::uint16_t, std::uint32_t>> reported;  // numbered requests whose outcome was reported
    std::map<Key, int> delivered;      // requests posted to the application
    std::map<Key, int> acked;
    std::map<std::tuple<std::uint16_t, std::uint16_t, Bytes>, Sends> requestSends;
    std::set<Bytes> serialEnded;  // serial requests given up
    std::map<std::uint16_t, std::uint64_t> serialAcks;  // written by the host, by its port
    std::uint64_t forgedSerialFrames = 0;
    std::string failure;
    std::uint64_t failureStep = 0;
};

}  // namespace mutual::simulation
