// Receive workers: P2's load (requests a device acknowledges and delivers,
// 64 in flight) spread over 64 peers, against one Kiv object with 1, 2 and
// 4 receive workers whose threads may use 1, 2 or 4 CPUs, by turns in one
// run. Beside them, on the same CPUs: the raw epoll + recvmmsg/sendmmsg
// device (one, and one per CPU on ports of their own), and one Kiv object
// per CPU on ports of their own (the reference: instances that share
// nothing), and the same objects delivering to one window (what the
// workers share besides the port and the log).
//
// The load comes from 4 threads on 4 other CPUs, each with a socket of its
// own sending from 16 loopback addresses (127.0.0.1 to .16) round robin and
// keeping 16 requests in flight: 64 peers, 64 in flight in all. A peer is
// served by one worker, so the load must come from many peers to spread.
//
//   mutual_workers_bench [--smoke] [--rounds N] [--seconds S] [--log on|off|both] [--markdown FILE] [--data DIR]
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "competitors/epoll_device.h"
#include "harness/baselines.h"
#include "harness/blocking_baselines.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/report.h"
#include "harness/work_dir.h"
#include "kit/reliability.h"
#include "mutual/kiv_mutual.h"
#include "platform/udp_share.h"

namespace bench {
namespace {

constexpr int kRequestSize = 12;
constexpr int kAckSize = 8;
constexpr int kLoadThreads = 4;
constexpr int kPeersPerThread = 16;
constexpr int kInFlightPerThread = 16;
constexpr int kCpuCounts[] = {1, 2, 4};
constexpr int kWorkerCounts[] = {1, 2, 4};

struct Settings {
    Options options;
    std::vector<bool> logs{false, true};
    std::string dataDir;
};

// The CPUs of the devices and those of the load: the last eight this
// process may use, four and four. Fewer than eight: nothing is pinned.
struct Cpus {
    std::vector<int> device;
    std::vector<int> load;
    bool pinned() const { return !device.empty(); }
};

Cpus chooseCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    Cpus cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
    if (usable.size() < 8) return cpus;
    const std::size_t from = usable.size() - 8;
    cpus.device.assign(usable.begin() + static_cast<long>(from), usable.begin() + static_cast<long>(from) + 4);
    cpus.load.assign(usable.begin() + static_cast<long>(from) + 4, usable.end());
    return cpus;
}

std::string cpuList(const std::vector<int>& cpus) {
    std::string text;
    for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text;
}

// The calling thread, and every thread it starts meanwhile, on these CPUs;
// the old set comes back when it goes.
class Pinned {
public:
    explicit Pinned(const std::vector<int>& cpus) {
        ::pthread_getaffinity_np(::pthread_self(), sizeof old, &old);
        if (cpus.empty()) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    }
    ~Pinned() { ::pthread_setaffinity_np(::pthread_self(), sizeof old, &old); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    cpu_set_t old;
};

// A Kiv device with count receive workers, its application thread counting
// and returning every delivery.
class WorkersDevice {
public:
    explicit WorkersDevice(unsigned int workers)
        : window([this](const mutual::Message& message) { take(message); }) {
        if (exchange.setReceiveWorkers(workers) != MUTUAL_WORKERS_SET || !window.ok() ||
            !exchange.start(window.handle(), kDeliveryMessage)) {
            std::fprintf(stderr, "bench: cannot start a device with %u workers\n", workers);
            std::exit(2);
        }
        for (int attempt = 0; attempt < 5 && !exchange.isOpenUdp(); ++attempt) exchange.openUdp(port = freeUdpPort());
        if (!exchange.isOpenUdp()) {
            std::fprintf(stderr, "bench: cannot open UDP for a device with %u workers\n", workers);
            std::exit(2);
        }
    }
    ~WorkersDevice() {
        closeAndWait(exchange);
        window.stop();
    }
    std::uint16_t udpPort() const { return port; }
    std::uint64_t delivered() const { return frames.load(std::memory_order_acquire); }
    MutualCounters counters() { return exchange.getCounters(); }

private:
    void take(const mutual::Message& message) {
        if (message.message != kDeliveryMessage) return;
        exchange.recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
        frames.fetch_add(1, std::memory_order_release);
    }

    CKivMutual exchange;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> frames{0};
    mutual::test::DrainedWindow window;  // last: its thread takes messages once the rest is there
};

// count Kiv objects on ports of their own that deliver to one window (each
// with a message number of its own, so each packet goes back to its
// object): what the workers share, without the shared port and log.
class ObjectsOnOneWindow {
public:
    explicit ObjectsOnOneWindow(int count)
        : objects(static_cast<std::size_t>(count)), window([this](const mutual::Message& message) { take(message); }) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            CKivMutual& object = objects[i].exchange;
            if (!window.ok() || !object.start(window.handle(), kDeliveryMessage + static_cast<UINT>(i))) std::exit(2);
            for (int attempt = 0; attempt < 5 && !object.isOpenUdp(); ++attempt)
                object.openUdp(objects[i].port = freeUdpPort());
            if (!object.isOpenUdp()) std::exit(2);
        }
    }
    ~ObjectsOnOneWindow() {
        for (Object& object : objects) closeAndWait(object.exchange);
        window.stop();
    }
    std::vector<std::uint16_t> ports() const {
        std::vector<std::uint16_t> all;
        for (const Object& object : objects) all.push_back(object.port);
        return all;
    }

private:
    struct Object {
        CKivMutual exchange;
        std::uint16_t port = 0;
    };
    void take(const mutual::Message& message) {
        const std::size_t index = message.message - kDeliveryMessage;
        if (index < objects.size()) objects[index].exchange.recoverPacket(reinterpret_cast<CPacket*>(message.lParam));
    }

    std::vector<Object> objects;
    mutual::test::DrainedWindow window;  // last
};

// The four load threads, each on a CPU of its own, each against ports[t %
// ports.size()]; answers the replies per second of all together.
class SpreadLoad {
public:
    explicit SpreadLoad(std::vector<int> cpus) : cpus(std::move(cpus)), loads(kLoadThreads) {}

    // Load thread t on its own CPU of the set (none given: where it runs).
    void pinLoadThread(int t) const {
        if (cpus.empty()) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[static_cast<std::size_t>(t) % cpus.size()], &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    }

    double run(const std::vector<std::uint16_t>& ports, double seconds) {
        std::vector<LoadResult> results(kLoadThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kLoadThreads; ++t) {
            threads.emplace_back([&, t] {
                pinLoadThread(t);
                results[t] = loads[t].run(ports[t % ports.size()], kRequestSize, kInFlightPerThread, kPeersPerThread,
                                          seconds);
            });
        }
        for (std::thread& thread : threads) thread.join();
        double rate = 0;
        for (const LoadResult& result : results) {
            rate += result.rate;
            sent += result.sent;
        }
        return rate;
    }
    // The same load, but each thread's peers spread over all the ports:
    // peer n of every thread sends to ports[n % ports.size()], so that every
    // device serves some peers of every thread, as the workers of one object
    // do. Own sockets, own loop (the shared load keeps one port a thread).
    double runSpread(const std::vector<std::uint16_t>& ports, double seconds) {
        std::vector<double> rates(kLoadThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kLoadThreads; ++t) {
            threads.emplace_back([&, t] {
                pinLoadThread(t);
                rates[t] = spreadLoop(spreadSockets[t], ports, seconds);
            });
        }
        for (std::thread& thread : threads) thread.join();
        double rate = 0;
        for (double one : rates) rate += one;
        return rate;
    }

    std::vector<std::uint16_t> sourcePorts() const {
        std::vector<std::uint16_t> ports;
        for (const UdpLoad& one : loads) ports.push_back(one.port());
        return ports;
    }
    std::uint64_t sent = 0;

private:
    static double spreadLoop(RawUdp& sock, const std::vector<std::uint16_t>& ports, double seconds) {
        std::uint8_t frame[kRequestSize];
        std::uint8_t reply[256];
        buildKivFrame(frame, kRequestSize, 0x07);
        unsigned int next = 0;
        auto sendOne = [&] {
            const unsigned int peer = next++ % kPeersPerThread;
            sock.sendFrom(loopbackPeerIp(peer), loopbackIp(), toNetworkOrder16(ports[peer % ports.size()]), frame,
                          kRequestSize);
        };
        while (sock.receive(reply, sizeof reply, 0) > 0) {
        }
        const std::int64_t start = nowNs();
        const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
        std::uint64_t replies = 0;
        for (int i = 0; i < kInFlightPerThread; ++i) sendOne();
        std::int64_t now = start;
        for (; now < end; now = nowNs()) {
            if (sock.receive(reply, sizeof reply, 50) > 0) {
                ++replies;
                sendOne();
            } else {
                for (int i = 0; i < kInFlightPerThread; ++i) sendOne();  // lost in flight: refill
            }
        }
        while (sock.receive(reply, sizeof reply, 20) > 0) {
        }
        return static_cast<double>(replies) * 1e9 / static_cast<double>(now - start);
    }

    std::vector<int> cpus;
    std::vector<UdpLoad> loads;
    RawUdp spreadSockets[kLoadThreads];
};

struct Contender {
    std::string name;
    int cpus;
    int workers;  // receive workers of the one object; 0 for the others
    std::vector<std::uint16_t> ports;
    std::vector<double> results;
    bool spread = false;  // each load thread's peers over all the ports
};

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--smoke") {
            settings.options.smoke = true;
            settings.options.rounds = 1;
            settings.options.roundSeconds = 0.05;
        } else if (argument == "--rounds" && hasValue) {
            settings.options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--seconds" && hasValue) {
            settings.options.roundSeconds = std::max(0.01, std::atof(argv[++i]));
        } else if (argument == "--log" && hasValue) {
            const std::string value = argv[++i];
            settings.logs = value == "on" ? std::vector<bool>{true}
                            : value == "off" ? std::vector<bool>{false}
                                             : std::vector<bool>{false, true};
        } else if (argument == "--markdown" && hasValue) {
            settings.options.markdownPath = argv[++i];
        } else if (argument == "--data" && hasValue) {
            settings.dataDir = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: mutual_workers_bench [--smoke] [--rounds N] [--seconds S] [--log on|off|both] "
                         "[--markdown FILE] [--data DIR]\n");
            std::exit(2);
        }
    }
    return settings;
}

// How many of the load's peers each worker of a group of count serves, for
// the ports the load's sockets have: the spread the kernel's choice gives.
std::string peersPerWorker(const std::vector<std::uint16_t>& sourcePorts, int count) {
    std::vector<int> served(static_cast<std::size_t>(count), 0);
    for (std::uint16_t port : sourcePorts)
        for (unsigned int n = 0; n < kPeersPerThread; ++n)
            ++served[static_cast<std::size_t>(
                mutual::platform::udpShareIndex(loopbackPeerIp(n), toNetworkOrder16(port), count))];
    std::string text;
    for (int share : served) text += (text.empty() ? "" : "/") + std::to_string(share);
    return text;
}

void runFigure(const Settings& settings, bool logOn, const Cpus& cpus, Report& report, std::ofstream* data) {
    const Options& options = settings.options;
    WorkDir dir(logOn ? "workers-log" : "workers-no-log", logOn);
    std::vector<std::unique_ptr<WorkersDevice>> devices;
    std::vector<std::unique_ptr<EpollDevice>> raw;
    std::vector<std::unique_ptr<ObjectsOnOneWindow>> shared;
    std::vector<Contender> contenders;
    int rawLogs = 0;
    auto devicesOn = [&](int cpuCount) {
        return cpus.pinned() ? std::vector<int>(cpus.device.begin(), cpus.device.begin() + cpuCount) : std::vector<int>{};
    };
    for (int cpuCount : kCpuCounts) {
        const Pinned pin(devicesOn(cpuCount));
        for (int workers : kWorkerCounts) {
            devices.push_back(std::make_unique<WorkersDevice>(static_cast<unsigned int>(workers)));
            contenders.push_back({"library, " + std::to_string(workers) + " worker(s)", cpuCount, workers,
                                  {devices.back()->udpPort()}, {}});
        }
        Contender oneRaw{"raw epoll device", cpuCount, 0, {}, {}};
        Contender rawPerCpu{"raw epoll devices, one per CPU", cpuCount, 0, {}, {}};
        Contender instances{"library, one object per CPU", cpuCount, 0, {}, {}};
        for (int i = 0; i < cpuCount; ++i) {
            raw.push_back(std::make_unique<EpollDevice>(kAckSize, logOn ? "raw-" + std::to_string(rawLogs++) + ".log" : ""));
            if (i == 0) oneRaw.ports.push_back(raw.back()->port());
            rawPerCpu.ports.push_back(raw.back()->port());
            devices.push_back(std::make_unique<WorkersDevice>(1));
            instances.ports.push_back(devices.back()->udpPort());
        }
        contenders.push_back(oneRaw);
        if (cpuCount > 1) {
            contenders.push_back(rawPerCpu);
            contenders.push_back(instances);
            shared.push_back(std::make_unique<ObjectsOnOneWindow>(cpuCount));
            contenders.push_back({"library, one object per CPU, one window", cpuCount, 0, shared.back()->ports(), {}});
            Contender spread = instances;
            spread.name = "library, one object per CPU, each load thread's peers over all";
            spread.spread = true;
            contenders.push_back(spread);
        }
    }
    SpreadLoad load(cpus.load);
    load.run({contenders.front().ports.front()}, 0.1);  // warm up
    std::vector<std::function<double()>> runs;
    for (Contender& contender : contenders) {
        runs.push_back([&load, &contender, &options] {
            return contender.spread ? load.runSpread(contender.ports, options.roundSeconds)
                                    : load.run(contender.ports, options.roundSeconds);
        });
    }
    const std::vector<std::vector<double>> results = alternateMany(options.rounds, runs);
    std::uint64_t delivered = 0;
    MutualCounters summed{};
    for (auto& device : devices) {
        delivered += device->delivered();
        const MutualCounters one = device->counters();
        summed.udpFramesReceived += one.udpFramesReceived;
        summed.acksSent += one.acksSent;
    }
    for (std::size_t c = 0; c < contenders.size(); ++c) contenders[c].results = results[c];

    const std::string logText = logOn ? "log on" : "log off";
    auto find = [&](int cpuCount, int workers, const std::string& name) -> const Contender* {
        for (const Contender& contender : contenders)
            if (contender.cpus == cpuCount && contender.workers == workers && (name.empty() || contender.name == name))
                return &contender;
        return nullptr;
    };
    for (int cpuCount : kCpuCounts) {
        const Contender* one = find(cpuCount, 1, "");
        for (const Contender& contender : contenders) {
            if (contender.cpus != cpuCount || &contender == one) continue;
            Row row;
            row.id = "W1";
            row.measure = "P2 over 64 peers, 64 in flight, " + logText + ", " + std::to_string(cpuCount) +
                          " CPU(s): " + contender.name;
            row.unit = "frames/s";
            row.library = median(contender.results);
            row.baseline = median(one->results);
            row.baselineName = "library, 1 worker, same CPUs";
            row.goal = (cpuCount == 4 && contender.workers == 4) ? Goal::RatioAtLeast : Goal::None;
            row.limit = 2.5;
            row.note = spreadNote(Alternation{one->results, contender.results});
            if (contender.workers > 1)
                row.note += "; peers per worker " + peersPerWorker(load.sourcePorts(), contender.workers);
            report.add(row);
        }
        if (data != nullptr) {
            const Contender* rawOne = find(cpuCount, 0, "raw epoll device");
            const Contender* rawMany = find(cpuCount, 0, "raw epoll devices, one per CPU");
            const Contender* many = find(cpuCount, 0, "library, one object per CPU");
            const Contender* oneWindow = find(cpuCount, 0, "library, one object per CPU, one window");
            for (int workers : kWorkerCounts) {
                *data << (logOn ? 1 : 0) << ' ' << cpuCount << ' ' << workers << ' '
                      << median(find(cpuCount, workers, "")->results) << ' ' << median(rawOne->results) << ' '
                      << (rawMany ? median(rawMany->results) : median(rawOne->results)) << ' '
                      << (many ? median(many->results) : median(one->results)) << ' '
                      << (oneWindow ? median(oneWindow->results) : median(one->results)) << '\n';
            }
        }
    }
    std::printf("%s: the library's devices received %llu frames, delivered %llu, acknowledged %llu (the load sent %llu to all "
                "devices)\n",
                logText.c_str(), static_cast<unsigned long long>(summed.udpFramesReceived),
                static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(summed.acksSent), static_cast<unsigned long long>(load.sent));
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    const Settings settings = parse(argc, argv);
    if (!mutual::platform::udpShareSupported()) {
        std::printf("receive workers: no port sharing on this system, nothing to measure\n");
        return 0;
    }
    const Cpus cpus = chooseCpus();
    std::printf("receive workers: devices on CPUs %s, load on CPUs %s; %d alternating rounds of %.2f s\n",
                cpus.pinned() ? cpuList(cpus.device).c_str() : "(not pinned: fewer than 8 CPUs)",
                cpus.pinned() ? cpuList(cpus.load).c_str() : "(not pinned)", settings.options.rounds,
                settings.options.roundSeconds);
    std::fflush(stdout);
    Report report;
    std::unique_ptr<std::ofstream> data;
    if (!settings.dataDir.empty())
        data = std::make_unique<std::ofstream>(settings.dataDir + "/workers.dat");
    if (data) *data << "# log cpus workers library raw_epoll_one raw_epoll_per_cpu objects_per_cpu objects_one_window (frames/s)\n";
    for (bool logOn : settings.logs) runFigure(settings, logOn, cpus, report, data.get());
    report.print();
    if (!settings.options.markdownPath.empty()) report.writeMarkdown(settings.options.markdownPath);
    return 0;
}
