// Engines (and the serial event port) torn down mid-flight, under UDP and
// serial traffic from both sides: closed and destroyed, restarted after
// close, destroyed without close. No crash, no sanitizer report, and no
// thread or file descriptor left behind.
//
// Short form: 54 cycles. MUTUAL_SOAK=1: 1,008 cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/frames.h"
#include "kit/pty_pair.h"
#include "kit/reliability.h"
#include "kit/temp_dir.h"
#include "kit/udp_peer.h"
#include "kit/wait.h"
#include "mutual/custom_mutual.h"
#include "mutual/event_serial.h"
#include "mutual/kiv_mutual.h"
#include "platform/messages.h"

namespace mutual {
namespace {

using frames::Bytes;

constexpr UINT kDeliveryMessage = WM_USER + 80;
constexpr unsigned char kProtocolType = 7;
constexpr unsigned int kBaud = 115200;
// Deliveries that show traffic flowing before each teardown.
constexpr std::uint64_t kDeliveriesInFlight = 20;

enum class Ending { closeThenDestroy, restartAfterClose, destroyWithoutClose };

const Bytes kKivRequest = frames::kivFrame(12, 0x07, {{1, 1}, {2, 2}, {7, 3}, {8, 1}});
const Bytes kCustomRequest = frames::customFrame(10, kProtocolType, 0x05);

// One façade of either protocol behind the same calls.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual bool start(HWND window) = 0;
    virtual void close() = 0;
    virtual bool openUdp(std::uint16_t port) = 0;
    virtual bool openSerial(unsigned int com) = 0;
    virtual void send(std::uint32_t ip, std::uint16_t port) = 0;
    virtual void recover(CPacket* packet) = 0;
};

template <class Facade>
class ExchangeOf : public Exchange {
public:
    template <class... Args>
    ExchangeOf(const Bytes& request, Args... args) : facade(args...), request(request) {}

    bool start(HWND window) override { return facade.start(window, kDeliveryMessage); }
    void close() override { facade.close(); }
    bool openUdp(std::uint16_t port) override { return facade.openUdp(port); }
    bool openSerial(unsigned int com) override { return facade.openSerial(com, kBaud); }
    void send(std::uint32_t ip, std::uint16_t port) override {
        Bytes bytes = request;
        const auto length = static_cast<unsigned short>(bytes.size());
        facade.sendReq(ip, port, bytes.data(), length, 2, 0);
        facade.sendRsp(ip, port, bytes.data(), length);
    }
    void recover(CPacket* packet) override { facade.recoverPacket(packet); }

private:
    Facade facade;
    const Bytes request;
};

// The serial event port behind the same calls: no UDP, and "start" only
// names the window that its next open gives the port.
class EventSerialExchange : public Exchange {
public:
    bool start(HWND window) override {
        target = window;
        return true;
    }
    void close() override { port.close(); }
    bool openUdp(std::uint16_t) override { return true; }
    bool openSerial(unsigned int com) override {
        return port.open(static_cast<unsigned char>(com), kBaud, target, kDeliveryMessage);
    }
    void send(std::uint32_t ip, std::uint16_t) override {
        if (ip == 0) {
            Bytes bytes = kKivRequest;
            port.send(bytes.data(), static_cast<int>(bytes.size()));
        }
    }
    void recover(CPacket* packet) override { port.recoverPacket(packet); }

private:
    CEventSerial port;
    HWND target = nullptr;
};

// Kiv, custom and the serial event port by turns, each through every ending.
std::unique_ptr<Exchange> makeExchange(int cycle) {
    switch (cycle / 3 % 3) {
        case 0:
            return std::make_unique<ExchangeOf<CKivMutual>>(kKivRequest);
        case 1:
            return std::make_unique<ExchangeOf<CCustomMutual>>(kCustomRequest, kProtocolType);
        default:
            return std::make_unique<EventSerialExchange>();
    }
}

// A device on each line that keeps talking whatever the engine does: Kiv and
// custom requests over UDP to the engine's port and over the pty, reading
// back (and forgetting) whatever the engine sends.
class Chatter {
public:
    Chatter(pty::PtyPair& line, std::uint16_t enginePort) : line(line), enginePort(enginePort) {
        thread = std::thread([this] { run(); });
    }
    ~Chatter() {
        stopping = true;
        thread.join();
    }
    std::uint16_t peerPort() const { return peer.port(); }

private:
    void run() {
        const Bytes both = frames::concat({kKivRequest, kCustomRequest});
        while (!stopping) {
            peer.sendTo(enginePort, kKivRequest);
            peer.sendTo(enginePort, kCustomRequest);
            while (peer.receive(0)) {
            }
            line.write(both, 1);  // a full line just waits for the next turn
            line.readUntilQuiet(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    pty::PtyPair& line;
    const std::uint16_t enginePort;
    test::UdpPeer peer;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The application's side of one cycle: a window whose deliveries go back to
// the engine while it lives, and two threads that keep sending.
class Application {
public:
    explicit Application(Exchange& exchange)
        : exchange(exchange), window([this](const Message& message) { take(message); }) {}
    ~Application() { stopSending(); }

    HWND handle() const { return window.handle(); }
    std::uint64_t deliveries() const { return delivered; }

    void startSending(std::uint16_t udpPeer, unsigned int com) {
        for (int i = 0; i < 2; ++i) {
            senders.emplace_back([this, udpPeer, com, i] {
                while (!stopping) {
                    exchange.send(i == 0 ? test::loopbackIp() : 0,
                                  i == 0 ? frames::networkPort(udpPeer) : static_cast<std::uint16_t>(com));
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
    }
    void stopSending() {
        stopping = true;
        for (std::thread& sender : senders) {
            sender.join();
        }
        senders.clear();
    }
    // From now on deliveries are left alone: their pool is about to go. Once
    // this returns, no packet is being given back either.
    void forgetDeliveries() {
        std::lock_guard<std::mutex> guard(recoverLock);
        recovering = false;
    }
    void closeWindow() { window.stop(); }

private:
    void take(const Message& message) {
        ++delivered;
        std::lock_guard<std::mutex> guard(recoverLock);
        if (recovering && message.message == kDeliveryMessage) {
            exchange.recover(reinterpret_cast<CPacket*>(message.lParam));
        }
    }

    Exchange& exchange;
    std::atomic<std::uint64_t> delivered{0};
    std::mutex recoverLock;
    bool recovering = true;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> senders;
    test::DrainedWindow window;
};

bool openPorts(Exchange& exchange, std::uint16_t udpPort, unsigned int com) {
    return exchange.openUdp(udpPort) && exchange.openSerial(com);
}

bool waitForTraffic(const Application& application, std::uint64_t from) {
    return waiting::waitFor([&] { return application.deliveries() >= from + kDeliveriesInFlight; });
}

void runCycle(int cycle, Ending ending, std::uint16_t udpPort, unsigned int com, std::uint16_t udpPeer) {
    std::unique_ptr<Exchange> exchange = makeExchange(cycle);
    auto application = std::make_unique<Application>(*exchange);
    ASSERT_TRUE(exchange->start(application->handle()));
    ASSERT_TRUE(openPorts(*exchange, udpPort, com));
    application->startSending(udpPeer, com);
    ASSERT_TRUE(waitForTraffic(*application, 0)) << "cycle " << cycle;

    switch (ending) {
        case Ending::closeThenDestroy:
            exchange->close();  // the senders go on: their packets come back
            application->stopSending();
            application->closeWindow();
            break;
        case Ending::restartAfterClose: {
            exchange->close();
            ASSERT_TRUE(exchange->start(application->handle()));
            ASSERT_TRUE(openPorts(*exchange, udpPort, com));
            ASSERT_TRUE(waitForTraffic(*application, application->deliveries())) << "cycle " << cycle;
            exchange->close();
            application->stopSending();
            application->closeWindow();
            break;
        }
        case Ending::destroyWithoutClose:
            // Destroyed running, with deliveries still queued in the window.
            application->stopSending();
            application->forgetDeliveries();
            break;
    }
    exchange.reset();
    application.reset();
}

TEST(TeardownMidFlight, EnginesAndPortsCloseRestartAndDieUnderTrafficLeavingNothingBehind) {
    const int cycles = test::shortOrSoak(54, 1008);
    test::TempDir dir;
    std::filesystem::create_directory("kivLog");
    std::filesystem::create_directory("customLog");
    pty::PtyPair line;
    if (!line.ok() || test::openDescriptors() < 0) {
        GTEST_SKIP() << "needs pseudo-terminals and /proc to count descriptors and threads";
    }
    const std::uint16_t udpPort = test::freeUdpPort();
    Chatter chatter(line, udpPort);

    const int descriptorsBefore = test::openDescriptors();
    const int threadsBefore = test::liveThreads();
    for (int cycle = 0; cycle < cycles && !HasFatalFailure(); ++cycle) {
        runCycle(cycle, static_cast<Ending>(cycle % 3), udpPort, line.comNumber(), chatter.peerPort());
    }
    EXPECT_TRUE(waiting::waitFor([&] { return test::liveThreads() == threadsBefore; }))
        << test::liveThreads() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(test::openDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace mutual
