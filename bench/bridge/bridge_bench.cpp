// End-to-end requests per second through one `mutual bridge` and one local
// Mosquitto, against the same requests sent by the library directly, to the
// same simulated devices, by turns in one run.
//
//   mutual_bridge_bench [--peers N] [--rounds N] [--seconds S] [--burst N]
//
// --burst N: after the rounds, N tx published at once, peer after peer, and
// the count of those that got a result.
//
// Bridge: the application publishes on PREFIX/PEER/tx, the bridge's engine
// sends the request, the device's acknowledgement answers it and the result
// comes back on PREFIX/PEER/result. Direct: a CKivMutual sends the same
// request with sendReq and takes the acknowledgement on its window. Echo: the
// same application on the same broker, answered by a raw libmosquitto client
// (raw_echo.cpp) that publishes each result at once: the broker path alone,
// no library and no devices, the most a bridge could get through this
// broker. All keep one request outstanding per device, with retries 3 and
// interval 1 s.
#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/broker_app.h"
#include "bridge/device_peers.h"
#include "bridge/process_cpu.h"
#include "broker.h"
#include "harness/cpu_model.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/raw_udp.h"
#include "harness/work_dir.h"
#include "tool_process.h"

namespace {

using bench::RoundCount;

constexpr int kRequestSize = 12;
constexpr int kDrainMs = 10000;
const std::string kPrefix = "bench";
const std::string kEchoPrefix = "echo";

struct Settings {
    int peers = 1000;
    int rounds = 5;
    double seconds = 3;
    int burst = 0;  // tx at once after the rounds, 0: none
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: mutual_bridge_bench [--peers N] [--rounds N] [--seconds S] [--burst N]\n");
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i + 1 >= argc) usage();
        if (argument == "--peers") {
            settings.peers = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--rounds") {
            settings.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--burst") {
            settings.burst = std::max(0, std::atoi(argv[++i]));
        } else if (argument == "--seconds") {
            settings.seconds = std::max(0.1, std::atof(argv[++i]));
        } else {
            usage();
        }
    }
    return settings;
}

std::string hexOf(const std::uint8_t* bytes, int length) {
    std::string text;
    char pair[4];
    for (int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += pair;
    }
    return text;
}

// The library directly: one request outstanding per device, each
// acknowledgement delivered to the window releasing that device's next.
class DirectApp {
public:
    explicit DirectApp(const bench::DevicePeers& peers) : peers(peers), host(bench::freeUdpPort()) {
        bench::buildKivFrame(frame, kRequestSize, 0x07);
    }

    std::uint64_t sentInAll = 0;  // every round's requests, warm-up included

    RoundCount round(double seconds) {
        RoundCount count;
        const std::int64_t start = bench::nowNs();
        const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
        for (int peer = 0; peer < peers.count(); ++peer) send(bench::toNetworkOrder16(peers.port(peer)), count);
        std::uint64_t results = 0;
        std::int64_t now = start;
        while (now < end) {
            std::uint16_t port = 0;
            if (take(&port, count)) {
                ++results;
                send(port, count);
            }
            now = bench::nowNs();
        }
        count.rate = static_cast<double>(count.answered) * 1e9 / static_cast<double>(now - start);
        RoundCount after;  // the tail, not counted in the rate
        const std::int64_t drainEnd = bench::nowNs() + kDrainMs * 1'000'000LL;
        std::uint16_t port = 0;
        while (results < count.sent && bench::nowNs() < drainEnd) {
            if (take(&port, after)) ++results;
        }
        count.missing = count.sent - results;
        return count;
    }

private:
    void send(std::uint16_t port, RoundCount& count) {
        host.kiv().sendReq(bench::loopbackIp(), port, frame, kRequestSize, 3, 1);
        ++count.sent;
        ++sentInAll;
    }

    // The next delivery that ends a request: the acknowledgement, or the
    // request given up.
    bool take(std::uint16_t* port, RoundCount& count) {
        WPARAM kind = 0;
        std::uint8_t cmd = 0;
        std::uint32_t ip = 0;
        if (!host.nextDelivery(50, &kind, &cmd, &ip, port)) return false;
        if (kind == 0 && cmd != (frame[6] | 0x80)) return false;
        ++(kind == 0 ? count.answered : count.other);
        return true;
    }

    const bench::DevicePeers& peers;
    bench::KivHost host;
    std::uint8_t frame[kRequestSize];
};

void printRound(const char* who, int round, const RoundCount& count, const std::vector<std::string>& cpu) {
    std::printf("round %d %-6s %9.0f requests/s  (%llu sent, %llu answered, %llu other, %llu without result)\n",
                round, who, count.rate, static_cast<unsigned long long>(count.sent),
                static_cast<unsigned long long>(count.answered), static_cast<unsigned long long>(count.other),
                static_cast<unsigned long long>(count.missing));
    std::printf("        cpu of one core:");
    for (const std::string& share : cpu) std::printf("  %s", share.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// A round, with the CPU that each process spent during it (the drain
// included).
template <typename App>
RoundCount measuredRound(const char* who, int round, App& app, double seconds) {
    const auto before = bench::sampleCpu();
    const std::int64_t start = bench::nowNs();
    const RoundCount count = app.round(seconds);
    const double wall = static_cast<double>(bench::nowNs() - start) / 1e9;
    printRound(who, round, count, bench::cpuShares(before, bench::sampleCpu(), wall));
    return count;
}

struct Turns {
    std::vector<double> direct;
    std::vector<double> bridge;
    std::vector<double> echo;
};

void printSummary(const Turns& runs) {
    const double direct = bench::median(runs.direct);
    const double bridged = bench::median(runs.bridge);
    const double echoed = bench::median(runs.echo);
    std::printf("\ndirect (CKivMutual sendReq): median %.0f requests/s, spread %.0f%%\n", direct,
                100 * bench::spread(runs.direct));
    std::printf("bridge (tx -> mutual bridge -> result via mosquitto): median %.0f requests/s, spread %.0f%%\n",
                bridged, 100 * bench::spread(runs.bridge));
    std::printf("echo (tx -> raw libmosquitto echo -> result via mosquitto): median %.0f requests/s, spread %.0f%%\n",
                echoed, 100 * bench::spread(runs.echo));
    std::printf("ratio bridge / direct: %.3f\n", direct > 0 ? bridged / direct : 0);
    std::printf("ratio echo / direct: %.3f, bridge / echo: %.3f\n", direct > 0 ? echoed / direct : 0,
                echoed > 0 ? bridged / echoed : 0);
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int run(const Settings& settings) {
    utsname system{};
    uname(&system);
    std::printf("machine: %s, %u hardware threads, %s %s %s\n", bench::cpuModel().c_str(),
                std::thread::hardware_concurrency(), system.sysname, system.release, system.machine);
    std::printf("run: %d device peers, %d alternating rounds of %.1f s, one request outstanding per peer\n",
                settings.peers, settings.rounds, settings.seconds);

    bench::WorkDir dir("bridge", true);  // both engines log every frame, as the bridge always does
    clitest::Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench: mosquitto did not start: %s\n", broker.failure().c_str());
        return 2;
    }
    std::uint8_t frame[kRequestSize];
    bench::buildKivFrame(frame, kRequestSize, 0x07);
    bench::BrokerApp application(broker.port(), kPrefix, hexOf(frame, kRequestSize), "mutual-bench-app");
    bench::BrokerApp echoApplication(broker.port(), kEchoPrefix, hexOf(frame, kRequestSize), "mutual-bench-app-echo");
    clitest::Background echo(MUTUAL_BRIDGE_ECHO_PATH, {std::to_string(broker.port()), kEchoPrefix});
    if (!echo.waitForOutput("echo: subscribed")) {
        std::fprintf(stderr, "bench: the raw echo did not subscribe:\n%s\n", echo.output().c_str());
        return 2;
    }
    bench::DevicePeers peers(settings.peers);
    const int bridgePort = bench::freeUdpPort();
    clitest::Background bridge("", {"bridge", "--mqtt", broker.address(), "--udp", std::to_string(bridgePort),
                                    "--prefix", kPrefix, "--client-id", "bench", "--log-dir", "bridge-logs", "-q"});
    std::vector<std::string> names;
    for (int peer = 0; peer < peers.count(); ++peer) names.push_back(peers.name(peer));
    application.setPeers(names);
    echoApplication.setPeers(names);
    if (!application.waitServed(20000) || !echoApplication.waitServed(20000)) {
        std::fprintf(stderr, "bench: the bridge or the echo did not answer a request:\n%s\n%s\n",
                     bridge.output().c_str(), echo.output().c_str());
        return 2;
    }
    DirectApp direct(peers);

    // One warm round each: the engines' channels for every peer, the
    // broker's topics, the log files.
    application.round(0.5);
    echoApplication.round(0.5);
    direct.round(0.5);
    std::printf("load average before the rounds: %s\n", loadAverage().c_str());
    Turns runs;
    for (int round = 1; round <= settings.rounds; ++round) {
        runs.direct.push_back(measuredRound("direct", round, direct, settings.seconds).rate);
        runs.bridge.push_back(measuredRound("bridge", round, application, settings.seconds).rate);
        runs.echo.push_back(measuredRound("echo", round, echoApplication, settings.seconds).rate);
    }
    printSummary(runs);
    std::printf("load average after the rounds: %s\n", loadAverage().c_str());
    std::printf("requests: %llu direct and %llu bridge, warm-up included; the devices sent %llu acknowledgements\n",
                static_cast<unsigned long long>(direct.sentInAll), static_cast<unsigned long long>(application.sentInAll()),
                static_cast<unsigned long long>(peers.acknowledged()));
    if (settings.burst > 0) {
        const RoundCount burst = application.burst(settings.burst);
        std::printf("burst: %llu tx at once to %d devices: %llu answered, %llu other results, %llu without result "
                    "(%.0f results/s)\n",
                    static_cast<unsigned long long>(burst.sent), peers.count(),
                    static_cast<unsigned long long>(burst.answered), static_cast<unsigned long long>(burst.other),
                    static_cast<unsigned long long>(burst.missing), burst.rate);
    }
    bridge.stop(SIGTERM);
    broker.stop();
    return 0;
}

// Failures throw, so that the bridge and the broker started are ended on the
// way out.
int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(settings);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
}
