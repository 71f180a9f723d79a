// The simulated world behind the sim platform: virtual time, a scheduler that
// lets one thread run at a time and switches only inside platform calls, a
// network of UDP endpoints and serial lines with seeded faults, and log files
// in memory. Every choice (the next thread, a loss, a delay, a chunk) comes
// from the seed, so one seed replays the same run step for step.
//
// The threads are real threads handing a baton: only the holder runs; it
// gives the baton away at a switch point to the thread the seed picks among
// those that can go on. Time moves only when no thread can go on, to the
// earliest moment one can.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mutual/win_types.h"

namespace mutual::platform::sim {

using Nanos = std::int64_t;
constexpr Nanos kNever = INT64_MAX;
constexpr Nanos kMillisecond = 1000000;
constexpr Nanos kSecond = 1000 * kMillisecond;

// splitmix64: small, fast and the same everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed = 0) : state(seed) {}
    std::uint64_t next();
    // 0 .. bound-1; 0 for a bound of 0.
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    bool chance(int perMille) { return perMille > 0 && static_cast<int>(below(1000)) < perMille; }
    Nanos between(Nanos low, Nanos high) { return high <= low ? low : low + static_cast<Nanos>(below(high - low + 1)); }

private:
    std::uint64_t state;
};

struct NetworkFaults {
    int lossPerMille = 0;
    int duplicatePerMille = 0;
    Nanos minDelay = kMillisecond;
    Nanos maxDelay = kMillisecond;  // a spread between the two reorders datagrams
};

struct LineFaults {
    int maxChunk = 64;            // a read hands out 1 .. maxChunk bytes
    Nanos byteTime = 0;           // time on the wire per byte
    int stallPerMille = 0;        // a chunk waits stallTime more before it arrives
    Nanos stallTime = 0;
    int garbagePerMille = 0;      // a burst of random bytes slips in before a chunk
    int hangUpPerMille = 0;       // a write finds the line hung up: it fails
    bool bunched = false;         // bytes written while others are on their way arrive with them
};

// Told of what happens, on the thread that does it, with the baton held.
class Observer {
public:
    virtual void datagramSent(std::uint16_t fromPort, std::uint16_t toPort, const std::uint8_t* data, int length) = 0;
    virtual void datagramReceived(std::uint16_t port, std::uint16_t fromPort, const std::uint8_t* data,
                                  int length) = 0;
    virtual void messagePosted(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // A thread window's loop is about to hand the message to its handler.
    virtual void messageTaken(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // A post the window did not take (full, closing or gone).
    virtual void messageRefused(HWND, UINT, WPARAM, LPARAM) {}
    // Bytes joined the line toward the library's end of COM comNumber, in
    // the order they will be read: a write of the far end, or garbage the
    // line made up.
    virtual void serialQueued(unsigned int, const std::uint8_t*, int, bool /*garbage*/) {}
    // The library's end took these bytes off the line.
    virtual void serialRead(unsigned int, const std::uint8_t*, int) {}
    // The library's end wrote these bytes; delivered false when the line was
    // hung up and took none of them.
    virtual void serialWritten(unsigned int, const std::uint8_t*, int, bool /*delivered*/) {}

protected:
    ~Observer() = default;
};

struct SimThread;

// Both directions of one serial line, seen from the library's end ("near")
// and the far end the simulator drives.
struct SerialLine {
    struct Chunk {
        Nanos arrival;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<Chunk> toNear;  // the far end's bytes, in order of arrival
    std::deque<Chunk> toFar;
    LineFaults faults;
    unsigned int comNumber = 0;
    bool nearOpen = false;
    Nanos lastNearArrival = 0;
    Nanos lastFarArrival = 0;
};

class World {
public:
    static World& instance();

    // Starts a run at virtual time 0 with the calling thread as its first
    // thread; end() after every other thread has ended.
    void begin(std::uint64_t seed, const NetworkFaults& network, Observer* observer);
    void end();
    bool running() const { return active; }
    // Called (then the process ends) when no thread can ever go on again or
    // the run passes its step limit.
    void setFatalHandler(std::function<void(const char* what)> handler) { fatal = std::move(handler); }
    void setStepLimit(std::uint64_t limit) { stepLimit = limit; }

    // A switch point: the seed picks who goes on, the caller included.
    void yield();
    // Blocks until wakeTime() <= now() (it may answer kNever: "not until
    // something else happens"); a switch point.
    void waitUntil(const std::function<Nanos()>& wakeTime);
    void sleepUntil(Nanos when);
    Nanos now() const { return clock; }
    std::uint64_t steps() const { return stepCount; }
    // A hash of every choice and event of the run so far.
    std::uint64_t digest() const { return trace; }
    void note(std::uint64_t value);
    Random& network() { return networkRandom; }
    const NetworkFaults& networkFaults() const { return faults; }
    Observer* observer() const { return watcher; }

    // Threads: start one running body; join waits for its end.
    SimThread* spawn(std::function<void()> body);
    void join(SimThread* thread);
    void detach(SimThread* thread);
    std::uint64_t currentId() const;
    std::uint64_t idOf(const SimThread* thread) const;

    // Serial lines by COM number; a line exists once the simulator made it.
    SerialLine* line(unsigned int comNumber);
    SerialLine& makeLine(unsigned int comNumber, const LineFaults& faults);
    // The far end's side of a line.
    void farWrite(SerialLine& line, const std::uint8_t* data, int length);
    // Waits until bytes reached the far end or until deadline; answers them
    // (empty on time-out).
    std::vector<std::uint8_t> farRead(SerialLine& line, Nanos deadline);
    Random& lineRandom() { return serialRandom; }

    // Log files in memory, by path, in the order they were made.
    std::map<std::string, std::string>& files() { return memoryFiles; }

private:
    SimThread* choose();
    void handOver(SimThread* me);
    void finish(SimThread* me);

    bool active = false;
    Nanos clock = 0;
    std::uint64_t stepCount = 0;
    std::uint64_t stepLimit = 50'000'000;
    std::uint64_t trace = 0;
    Random scheduleRandom;
    Random networkRandom;
    Random serialRandom;
    NetworkFaults faults;
    Observer* watcher = nullptr;
    std::function<void(const char*)> fatal;
    std::vector<std::unique_ptr<SimThread>> threads;
    SimThread* current = nullptr;
    std::map<unsigned int, SerialLine> lines;
    std::map<std::string, std::string> memoryFiles;
};

// The sim platform's own tables, emptied by begin() (window.cpp, udp.cpp).
void resetWindows();
void resetSockets();
// The arrival time of the first datagram waiting on socket; kNever if none.
Nanos socketNextArrival(unsigned int socket);

}  // namespace mutual::platform::sim
