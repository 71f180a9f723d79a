/*
 * Runs real threads one at a time under a seeded scheduler and models serial lines over its
 * virtual clock. A thread gives up the baton in waitUntil, which stores its wake condition and
 * lets choose pick the next thread; yield, sleepUntil, join and farRead all go through it. When
 * nobody is ready, choose moves the clock to the earliest wake time. Picks, clock jumps and noted
 * events are hashed into one digest. begin must come before any switch point, because it makes the
 * calling thread the first holder, and end joins the real threads.
 */
#include "platform/sim/world.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mutual::platform::sim {

// Stays in the world's list after it finishes, until the next begin or end, so pointers to it and
// ids taken from the list's size remain valid.
struct SimThread {
    std::uint64_t id = 0;
    std::condition_variable turn;  // the baton came to this thread
    std::function<Nanos()> wake;   // empty: can go on at once
    bool finished = false;
    bool collected = false;        // joined or detached
    std::thread real;
};

namespace {

// Guards the hand-over of the baton only: everything else is touched by the
// baton's holder alone.
std::mutex& batonMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Null on a thread the world did not start or adopt in begin. currentId answers 0 there, but
// waitUntil dereferences it and so needs a world thread.
thread_local SimThread* self = nullptr;

// FNV-1a over the 8 bytes of a value.
std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace

std::uint64_t Random::next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

World& World::instance() {
    static World* world = new World;
    return *world;
}

void World::begin(std::uint64_t seed, const NetworkFaults& network, Observer* observer) {
    std::lock_guard<std::mutex> guard(batonMutex());
    clock = kSecond;
    stepCount = 0;
    trace = 0xCBF29CE484222325ull;
    // Separate streams, so an extra network draw does not shift the schedule. Seed 5 gives 16, 17
    // and 18, and seed 6 goes on with 19, 20 and 21.
    scheduleRandom = Random(seed * 3 + 1);
    networkRandom = Random(seed * 3 + 2);
    serialRandom = Random(seed * 3 + 3);
    faults = network;
    watcher = observer;
    threads.clear();
    lines.clear();
    memoryFiles.clear();
    resetWindows();
    resetSockets();
    auto first = std::make_unique<SimThread>();
    first->id = 1;
    first->collected = true;
    current = first.get();
    self = first.get();
    threads.push_back(std::move(first));
    active = true;
}

void World::end() {
    // Joined before the mutex is taken, because a thread on its way out of finish still needs it.
    // This also covers detached threads, whose real thread is still joinable.
    for (auto& thread : threads) {
        if (thread->real.joinable()) thread->real.join();
    }
    std::lock_guard<std::mutex> guard(batonMutex());
    active = false;
    self = nullptr;
    current = nullptr;
    threads.clear();
    watcher = nullptr;
}

void World::note(std::uint64_t value) { trace = mix(trace, value); }

std::uint64_t World::currentId() const { return self != nullptr ? self->id : 0; }

std::uint64_t World::idOf(const SimThread* thread) const { return thread != nullptr ? thread->id : 0; }

void World::yield() { waitUntil(std::function<Nanos()>()); }

void World::sleepUntil(Nanos when) {
    waitUntil([when] { return when; });
}

// If choose picks the caller itself, this returns without a switch. Otherwise current changes
// under the mutex before the notification, so a thread that has not begun to wait yet still sees
// its turn.
void World::waitUntil(const std::function<Nanos()>& wakeTime) {
    SimThread* me = self;
    std::unique_lock<std::mutex> lock(batonMutex());
    me->wake = wakeTime;
    SimThread* next = choose();
    if (next != me) {
        current = next;
        next->turn.notify_one();
        me->turn.wait(lock, [&] { return current == me; });
    }
}

// Call with the baton mutex held. Wake conditions run in here, so they must only compute a time:
// one that reached a switch point would lock the same mutex again.
SimThread* World::choose() {
    for (;;) {
        std::vector<SimThread*> ready;
        Nanos earliest = kNever;
        for (auto& thread : threads) {
            if (thread->finished) continue;
            const Nanos wake = thread->wake ? thread->wake() : clock;
            if (wake <= clock) {
                ready.push_back(thread.get());
            } else if (wake < earliest) {
                earliest = wake;
            }
        }
        if (!ready.empty()) {
            // Draws from the stream even when just one thread is ready, so each step uses one
            // number.
            SimThread* chosen = ready[scheduleRandom.below(ready.size())];
            chosen->wake = nullptr;
            ++stepCount;
            note(chosen->id);
            if (stepCount > stepLimit && fatal) fatal("step limit");
            return chosen;
        }
        // Each unfinished thread waits for something only another could do, or none is left.
        if (earliest == kNever) {
            if (fatal) fatal("deadlock");
            std::abort();
        }
        // With the clock at 1.0 s and wakes at 1.2 s and 1.5 s, it jumps to 1.2 s, and the next
        // pass finds the first thread ready.
        clock = earliest;  // nobody can go on before then
        note(static_cast<std::uint64_t>(clock));
    }
}

SimThread* World::spawn(std::function<void()> body) {
    auto made = std::make_unique<SimThread>();
    SimThread* thread = made.get();
    {
        std::lock_guard<std::mutex> guard(batonMutex());
        thread->id = threads.size() + 1;
        threads.push_back(std::move(made));
    }
    // The new thread parks until it is chosen. The spawner keeps the baton until the yield below,
    // so the real handle is stored before the body can run.
    thread->real = std::thread([this, thread, body = std::move(body)] {
        {
            std::unique_lock<std::mutex> lock(batonMutex());
            thread->turn.wait(lock, [&] { return current == thread; });
        }
        self = thread;
        body();
        finish(thread);
    });
    note(0x5000 + thread->id);
    yield();
    return thread;
}

// Passes the baton on without waiting to get it back. As finished is set before choose, a thread
// waiting in join can be picked right here.
void World::finish(SimThread* me) {
    std::unique_lock<std::mutex> lock(batonMutex());
    me->finished = true;
    note(0x6000 + me->id);
    SimThread* next = choose();
    current = next;
    next->turn.notify_one();
}

void World::join(SimThread* thread) {
    // The virtual wait has to come first: a real join while holding the baton would block the one
    // thread allowed to run, and the target could not finish.
    waitUntil([thread] { return thread->finished ? Nanos{0} : kNever; });
    if (thread->real.joinable()) thread->real.join();
    thread->collected = true;
}

void World::detach(SimThread* thread) { thread->collected = true; }

SerialLine* World::line(unsigned int comNumber) {
    auto found = lines.find(comNumber);
    return found == lines.end() ? nullptr : &found->second;
}

SerialLine& World::makeLine(unsigned int comNumber, const LineFaults& lineFaults) {
    // A line made again is emptied in place, so references to it stay valid but its waiting chunks
    // are lost.
    SerialLine& made = lines[comNumber];
    made = SerialLine();
    made.faults = lineFaults;
    made.comNumber = comNumber;
    return made;
}

void World::farWrite(SerialLine& line, const std::uint8_t* data, int length) {
    yield();
    if (length <= 0) return;
    const LineFaults& f = line.faults;
    // Garbage comes between writes, never inside one, and in bytes that
    // cannot begin a frame (lengths below 8): what the library cuts out of
    // the line must be what the far end wrote.
    if (serialRandom.chance(f.garbagePerMille)) {
        // Takes the last chunk's arrival if that is later than now, which keeps toNear in order of
        // arrival.
        SerialLine::Chunk junk{std::max(clock, line.lastNearArrival), {}};
        const int junkLength = 1 + static_cast<int>(serialRandom.below(16));
        for (int i = 0; i < junkLength; ++i) junk.bytes.push_back(static_cast<std::uint8_t>(serialRandom.below(8)));
        if (watcher != nullptr) watcher->serialQueued(line.comNumber, junk.bytes.data(), junkLength, true);
        line.toNear.push_back(std::move(junk));
    }
    if (watcher != nullptr) watcher->serialQueued(line.comNumber, data, length, false);
    int at = 0;
    while (at < length) {
        const int size = static_cast<int>(std::min<std::uint64_t>(1 + serialRandom.below(f.maxChunk), length - at));
        // Counts from the previous chunk's arrival while that is still ahead. With the clock at
        // 1000, the last arrival at 1500 and 10 per byte, 8 bytes arrive at 1580.
        Nanos arrival = std::max(clock, line.lastNearArrival) + f.byteTime * size;
        if (serialRandom.chance(f.stallPerMille)) arrival += f.stallTime;
        // A device's buffer handed over at once: one read can take several frames.
        if (f.bunched && line.lastNearArrival > clock) arrival = line.lastNearArrival;
        line.lastNearArrival = arrival;
        line.toNear.push_back({arrival, std::vector<std::uint8_t>(data + at, data + at + size)});
        at += size;
    }
    note(0x7000 + static_cast<std::uint64_t>(length));
}

std::vector<std::uint8_t> World::farRead(SerialLine& line, Nanos deadline) {
    waitUntil([&line, deadline] {
        return line.toFar.empty() ? deadline : std::min(deadline, line.toFar.front().arrival);
    });
    std::vector<std::uint8_t> bytes;
    // Gathers all chunks that have arrived, not just the first, and stops at one still on its way.
    while (!line.toFar.empty() && line.toFar.front().arrival <= clock) {
        bytes.insert(bytes.end(), line.toFar.front().bytes.begin(), line.toFar.front().bytes.end());
        line.toFar.pop_front();
    }
    return bytes;
}

}  // namespace mutual::platform::sim
