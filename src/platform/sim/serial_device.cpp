// Serial devices of the simulated world: COM n is the world's line n, whose
// far end the simulator drives. Reads come in the seed's chunks, after the
// line's stalls and with its garbage; a hung-up line fails writes.
#include "platform/serial_device.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/world.h"

namespace mutual::platform {

using sim::kNever;
using sim::Nanos;
using sim::World;

std::string defaultSerialDevicePath(unsigned int comNumber) { return "sim:COM" + std::to_string(comNumber); }

bool setBaudRate(std::intptr_t, unsigned int baudRate) { return baudRate != 0; }

struct SerialDevice::State {
    sim::SerialLine* line = nullptr;
    bool readCancelled = false;
    bool writesCancelled = false;
};

SerialDevice::SerialDevice() : state(new State) {}

SerialDevice::~SerialDevice() {
    close();
    delete state;
}

bool SerialDevice::open(unsigned int comNumber, unsigned int baudRate) {
    World& world = World::instance();
    world.yield();
    sim::SerialLine* line = world.line(comNumber);
    if (line == nullptr || line->nearOpen || baudRate == 0) return false;
    line->nearOpen = true;
    line->toNear.clear();  // both queues discarded at the opening
    line->toFar.clear();
    state->line = line;
    state->readCancelled = false;
    state->writesCancelled = false;
    return true;
}

void SerialDevice::close() {
    if (state->line != nullptr) state->line->nearOpen = false;
    state->line = nullptr;
}

bool SerialDevice::isOpen() const { return state->line != nullptr; }

int SerialDevice::waitAndRead(std::uint8_t* buffer, int maxLength) {
    World& world = World::instance();
    State* s = state;
    world.waitUntil([s] {
        if (s->readCancelled || s->line == nullptr) return Nanos{0};
        return s->line->toNear.empty() ? kNever : s->line->toNear.front().arrival;
    });
    if (s->readCancelled || s->line == nullptr) return -1;
    auto& chunks = s->line->toNear;
    int count = 0;
    // What has arrived, in the line's chunks, up to maxLength.
    while (!chunks.empty() && chunks.front().arrival <= world.now() && count < maxLength) {
        auto& bytes = chunks.front().bytes;
        const int take = std::min<int>(maxLength - count, static_cast<int>(bytes.size()));
        std::memcpy(buffer + count, bytes.data(), static_cast<std::size_t>(take));
        bytes.erase(bytes.begin(), bytes.begin() + take);
        count += take;
        if (bytes.empty()) chunks.pop_front();
        if (world.lineRandom().chance(500)) break;  // a read sees only part of what waits
    }
    world.note(0xB000 + static_cast<std::uint64_t>(count));
    if (world.observer() != nullptr) world.observer()->serialRead(s->line->comNumber, buffer, count);
    return count;
}

void SerialDevice::cancel() { state->readCancelled = true; }

// Every write goes through the port's writer thread, where the schedule
// can stall it.
int SerialDevice::writeNow(const std::uint8_t*, int) { return 0; }

bool SerialDevice::write(const std::uint8_t* data, int length, int timeoutMs) {
    World& world = World::instance();
    world.yield();
    sim::SerialLine* line = state->line;
    if (line == nullptr || state->writesCancelled || data == nullptr || length < 0) return false;
    if (world.lineRandom().chance(line->faults.hangUpPerMille)) {
        // The line takes nothing: the write waits out its time, then fails.
        State* s = state;
        const Nanos deadline = world.now() + static_cast<Nanos>(timeoutMs) * sim::kMillisecond;
        if (world.observer() != nullptr) world.observer()->serialWritten(line->comNumber, data, length, false);
        world.waitUntil([s, deadline] { return s->writesCancelled ? Nanos{0} : deadline; });
        world.note(0xC000);
        return false;
    }
    const Nanos arrival = std::max(world.now(), line->lastFarArrival) + line->faults.byteTime * length;
    line->lastFarArrival = arrival;
    line->toFar.push_back({arrival, std::vector<std::uint8_t>(data, data + length)});
    if (world.observer() != nullptr) world.observer()->serialWritten(line->comNumber, data, length, true);
    world.note(0xC000 + static_cast<std::uint64_t>(length));
    // The writer waits for its bytes to leave, as a real line makes it.
    world.sleepUntil(arrival);
    return true;
}

bool SerialDevice::waitUntilSent(int) { return state->line != nullptr && !state->writesCancelled; }

void SerialDevice::cancelWrites() { state->writesCancelled = true; }

void SerialDevice::discardOutput() {}

}  // namespace mutual::platform
