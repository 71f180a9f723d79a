// Megabytes of random bytes with valid frames among them, through the Kiv,
// custom and serial event paths over a pty. Nothing is written past a buffer
// (the sanitizer builds watch), nothing hangs, every frame the engines
// deliver passes its protocol's full check (the Kiv checksum too), and once a
// frame has come out alone after the garbage (the point of
// resynchronisation), the frames that follow come out intact and in order.
//
// Short form: 1 MiB of garbage per path. MUTUAL_SOAK=1: 64 MiB per path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/reliability.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"
#include "kit/custom_engine.h"
#include "kit/kiv_engine.h"
#include "protocol/frame_protocol.h"
#include "transport/event_serial_port.h"

namespace mutual {
namespace {

using frames::Bytes;
using Random = std::mt19937;

constexpr UINT kDeliveryMessage = WM_USER + 90;
constexpr unsigned int kBaud = 115200;
constexpr unsigned char kProtocolType = 7;
constexpr std::size_t kRoundBytes = 64 * 1024;
constexpr int kFramesPerRun = 20;
constexpr int kResyncAttempts = 10;
constexpr int kFrameWaitMs = 3000;
// Zeros that end any frame the garbage began: a frame is at most 255 bytes,
// and a zero length byte names no frame.
constexpr std::size_t kFlushZeros = 300;
constexpr std::size_t kMarkerLength = 32;

int between(Random& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

std::uint8_t anyByte(Random& random) { return static_cast<std::uint8_t>(between(random, 0, 255)); }

// A Kiv frame that no piece of itself can pass for a whole frame: every byte
// but the length and the command type (a response, so nothing is
// acknowledged) lies below 6, the checksum included, and the frame is too
// short for a piece starting at the command type to be as long as that byte.
Bytes kivRunFrame(Random& random) {
    const int length = between(random, 60, 134);
    Bytes frame(static_cast<std::size_t>(length), 0);
    frame[0] = static_cast<std::uint8_t>(length);
    frame[kiv::kCmdTypeOffset] = static_cast<std::uint8_t>(between(random, 0x81, 0xFF));
    int sum = length + frame[kiv::kCmdTypeOffset];
    int missing = (256 - sum % 256) % 256 + between(random, 0, 5);
    while (missing > 0) {
        const int at = between(random, 1, length - 2);
        if (at != kiv::kCmdTypeOffset && frame[static_cast<std::size_t>(at)] < 5) {
            ++frame[static_cast<std::size_t>(at)];
            --missing;
        }
    }
    frame[static_cast<std::size_t>(length) - 1] = kiv::checksum(frame.data());
    return frame;
}

// A custom frame with no 0x55 inside and another byte than the protocol type
// in byte 2, so that no piece of a run of them looks like a frame.
Bytes customRunFrame(Random& random) {
    const int length = between(random, 8, 255);
    Bytes frame = frames::customFrame(length, kProtocolType, 0);
    for (int at = 2; at < length - 1; ++at) {
        if (at == 3) {
            continue;
        }
        std::uint8_t value;
        do {
            value = anyByte(random);
        } while (value == custom::kMark || (at == 2 && value == kProtocolType));
        frame[static_cast<std::size_t>(at)] = value;
    }
    return frame;
}

Bytes lengthPrefixedFrame(Random& random) {
    Bytes frame(static_cast<std::size_t>(between(random, 1, 255)));
    frame[0] = static_cast<std::uint8_t>(frame.size());
    for (std::size_t at = 1; at < frame.size(); ++at) {
        frame[at] = anyByte(random);
    }
    return frame;
}

// One way of receiving frames on a serial line.
class SerialPath {
public:
    virtual ~SerialPath() = default;
    virtual bool open(unsigned int com, HWND window) = 0;
    virtual void close() = 0;
    virtual void recover(CPacket* packet) = 0;
    virtual std::size_t outstanding() = 0;
    // A frame for the garbage, and one for the runs after a resynchronisation.
    virtual Bytes garbageFrame(Random& random) = 0;
    virtual Bytes runFrame(Random& random) = 0;
    // Kiv takes a chunk of a frame and the start of the next as a whole frame
    // when it is two bytes longer than the first: its runs go one frame at a
    // time.
    virtual bool oneFrameAtATime() const { return false; }
    // A delivered frame passes the full check of the path's protocol.
    virtual bool checked(const Bytes&) const { return true; }
};

template <class Engine>
class EnginePath : public SerialPath {
public:
    template <class... Args>
    explicit EnginePath(Args... args) : engine(args...) {
        std::filesystem::create_directory("serialLog");
        engine.setLogFolder("serialLog");
    }
    bool open(unsigned int com, HWND window) override {
        return engine.start(window, kDeliveryMessage) && engine.openSerial(com, kBaud);
    }
    void close() override {
        engine.close();
        engine.waitThread();
    }
    void recover(CPacket* packet) override { engine.recoverPacket(packet); }
    std::size_t outstanding() override { return engine.pool.outstanding(); }

protected:
    Engine engine;
};

class KivPath : public EnginePath<KivEngine> {
public:
    Bytes garbageFrame(Random& random) override {
        return frames::kivFrame(between(random, 8, 255), anyByte(random), {{7, anyByte(random)}});
    }
    Bytes runFrame(Random& random) override { return kivRunFrame(random); }
    bool oneFrameAtATime() const override { return true; }
    bool checked(const Bytes& frame) const override {
        return FrameRules::kiv().isCheckedFrame(frame.data(), static_cast<int>(frame.size()));
    }
};

class CustomPath : public EnginePath<CustomEngine> {
public:
    CustomPath() : EnginePath<CustomEngine>(kProtocolType) {}
    Bytes garbageFrame(Random& random) override {
        return frames::customFrame(between(random, 8, 255), kProtocolType, anyByte(random));
    }
    Bytes runFrame(Random& random) override { return customRunFrame(random); }
    bool checked(const Bytes& frame) const override {
        return FrameRules::custom(kProtocolType).isCheckedFrame(frame.data(), static_cast<int>(frame.size()));
    }
};

class EventPath : public SerialPath {
public:
    bool open(unsigned int com, HWND window) override {
        return port.openPort(static_cast<unsigned char>(com), kBaud, window, kDeliveryMessage);
    }
    void close() override { port.close(); }
    void recover(CPacket* packet) override { port.recoverPacket(packet); }
    std::size_t outstanding() override { return port.pool.outstanding(); }
    Bytes garbageFrame(Random& random) override { return lengthPrefixedFrame(random); }
    Bytes runFrame(Random& random) override { return lengthPrefixedFrame(random); }

private:
    EventSerialPort port;
};

// The frames delivered so far, copied; every packet goes straight back.
class Received {
public:
    void add(Bytes frame) {
        {
            std::lock_guard<std::mutex> guard(lock);
            frames.push_back(std::move(frame));
        }
        changed.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        frames.clear();
    }
    bool waitFor(const Bytes& frame) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(kFrameWaitMs),
                                [&] { return std::find(frames.begin(), frames.end(), frame) != frames.end(); });
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(kFrameWaitMs), [&] { return frames.size() >= count; });
    }
    std::vector<Bytes> all() {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> frames;
};

enum class Path { kiv, custom, event };

std::unique_ptr<SerialPath> makePath(Path path) {
    switch (path) {
        case Path::kiv:
            return std::make_unique<KivPath>();
        case Path::custom:
            return std::make_unique<CustomPath>();
        case Path::event:
            break;
    }
    return std::make_unique<EventPath>();
}

// Random bytes with whole frames of the path among them, about one byte in
// ten belonging to a frame.
Bytes garbage(SerialPath& path, Random& random) {
    Bytes bytes;
    while (bytes.size() < kRoundBytes) {
        if (between(random, 0, 9) == 0) {
            const Bytes frame = path.garbageFrame(random);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        } else {
            for (int i = between(random, 1, 255); i > 0; --i) {
                bytes.push_back(anyByte(random));
            }
        }
    }
    return bytes;
}

// Reads and forgets what the library wrote back on the line (Kiv
// acknowledgements), so that its writes never wait for room. The pair is used
// from one thread only.
void forgetWhatCameBack(pty::PtyPair& line) { line.readUntilQuiet(0); }

// Writes in pieces of random size, as a device streaming its output would.
bool writeInPieces(pty::PtyPair& line, const Bytes& bytes, Random& random, int largest) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t piece = std::min(bytes.size() - at, static_cast<std::size_t>(between(random, 1, largest)));
        if (!line.write(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + piece)))) {
            return false;
        }
        forgetWhatCameBack(line);
        at += piece;
    }
    return true;
}

// The reader has taken everything written so far: nothing waits at the slave
// side, twice in a row a little apart (bytes can still be on their way just
// after a write). A wrong guess only costs another attempt.
bool settled(pty::PtyPair& line) {
    for (int look = 0; look < 2; ++look) {
        if (!waiting::waitFor([&] { return line.slaveQueued() == 0; })) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return line.slaveQueued() == 0;
}

// Zeros to end whatever the garbage began, then a frame written alone until
// it comes out: from then on the receiver stands at the start of a frame.
bool resynchronise(pty::PtyPair& line, SerialPath& path, Received& received, Random& random) {
    for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
        // Long enough that nothing the garbage made can look the same.
        Bytes marker;
        do {
            marker = path.runFrame(random);
        } while (marker.size() < kMarkerLength);
        forgetWhatCameBack(line);
        if (line.write(Bytes(kFlushZeros, 0)) && settled(line) && line.write(marker) && received.waitFor(marker)) {
            return true;
        }
    }
    return false;
}

bool writeRun(pty::PtyPair& line, SerialPath& path, Received& received, const std::vector<Bytes>& run, Random& random) {
    if (!path.oneFrameAtATime()) {
        Bytes all;
        for (const Bytes& frame : run) {
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return line.write(all);
    }
    // Each frame in two writes, the next one only once it came out.
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Bytes& frame = run[i];
        const std::size_t split = static_cast<std::size_t>(between(random, 1, static_cast<int>(frame.size()) - 1));
        if (!line.write(frames::slice(frame, 0, split)) || !line.write(frames::slice(frame, split, frame.size())) ||
            !received.waitForCount(i + 1)) {
            return false;
        }
    }
    return true;
}

std::string nameOf(const ::testing::TestParamInfo<Path>& info) {
    switch (info.param) {
        case Path::kiv:
            return "Kiv";
        case Path::custom:
            return "Custom";
        case Path::event:
            break;
    }
    return "EventSerial";
}

class SerialGarbage : public ::testing::TestWithParam<Path> {};

TEST_P(SerialGarbage, FramesAfterResynchronisationComeOutIntact) {
    const int rounds = test::shortOrSoak(16, 1024);
    test::TempDir dir;
    pty::PtyPair line;
    if (!line.ok()) {
        GTEST_SKIP() << "needs pseudo-terminals";
    }
    std::unique_ptr<SerialPath> path = makePath(GetParam());
    Received received;
    std::atomic<int> unchecked{0};
    test::DrainedWindow window([&](const Message& message) {
        auto* packet = reinterpret_cast<CPacket*>(message.lParam);
        Bytes frame(packet->data, packet->data + packet->length);
        if (!path->checked(frame)) ++unchecked;
        received.add(std::move(frame));
        path->recover(packet);
    });
    ASSERT_TRUE(path->open(line.comNumber(), window.handle()));

    Random random(20240601u + static_cast<unsigned>(GetParam()));
    for (int round = 0; round < rounds; ++round) {
        received.clear();
        ASSERT_TRUE(writeInPieces(line, garbage(*path, random), random, 2048)) << "round " << round;
        ASSERT_TRUE(resynchronise(line, *path, received, random)) << "round " << round;

        received.clear();
        std::vector<Bytes> run;
        for (int i = 0; i < kFramesPerRun; ++i) {
            run.push_back(path->runFrame(random));
        }
        ASSERT_TRUE(writeRun(line, *path, received, run, random)) << "round " << round;
        ASSERT_TRUE(received.waitForCount(run.size())) << "round " << round;
        EXPECT_EQ(received.all(), run) << "round " << round;
    }
    path->close();
    window.stop();
    EXPECT_EQ(unchecked.load(), 0) << "frames delivered that fail the full check";
    EXPECT_EQ(path->outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, SerialGarbage, ::testing::Values(Path::kiv, Path::custom, Path::event), nameOf);

}  // namespace
}  // namespace mutual
