// P6: what a call of sendReq or sendRsp costs its caller, from 1 and from 8
// threads at once, against a raw sendto of the same frame from as many
// threads. Calls come in bursts of 32 with a 2 ms pause, a pace the engine
// thread keeps up with, so the queue to it never fills.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures/figures.h"
#include "harness/kiv_app.h"
#include "harness/measure.h"
#include "harness/raw_udp.h"
#include "harness/work_dir.h"

namespace bench {
namespace {

using Call = std::function<void(int thread)>;

// The duration of every call, in microseconds, from all threads.
void timeCalls(int threads, int callsPerThread, const Call& call, std::vector<double>& samples) {
    std::vector<std::vector<double>> perThread(threads, std::vector<double>(callsPerThread));
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (int i = 0; i < callsPerThread; ++i) {
                if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::int64_t start = nowNs();
                call(t);
                perThread[t][i] = static_cast<double>(nowNs() - start) / 1000.0;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (const auto& own : perThread) samples.insert(samples.end(), own.begin(), own.end());
}

std::string distribution(const char* name, const std::vector<double>& samples) {
    char text[128];
    std::snprintf(text, sizeof text, "%s p50 %.3f, p99 %.3f, p99.9 %.2f, max %.1f us", name, quantile(samples, 0.5),
                  quantile(samples, 0.99), quantile(samples, 0.999), quantile(samples, 1.0));
    return text;
}

}  // namespace

void figureCallerCost(const Options& options, Report& report) {
    const int calls = options.smoke ? 64 : 8000;
    const int rounds = std::min(options.rounds, 3);
    WorkDir dir("caller-cost", false);
    RawUdp sink;  // never read: the kernel drops what does not fit
    KivHost host(freeUdpPort());
    std::uint8_t frame[kRequestSize];
    buildKivFrame(frame, kRequestSize, 0x07);
    std::vector<std::unique_ptr<RawUdp>> rawSockets;
    for (int t = 0; t < 8; ++t) rawSockets.push_back(std::make_unique<RawUdp>());
    const std::uint16_t sinkPort = toNetworkOrder16(sink.port());

    Call rawSend = [&](int t) { rawSockets[t]->sendTo(loopbackIp(), sinkPort, frame, kRequestSize); };
    Call sendRsp = [&](int) { host.kiv().sendRsp(loopbackIp(), sinkPort, frame, kRequestSize); };
    // Requests to a silent peer per thread, resent every 25 s: none ends
    // while the figure runs, so every call queues one.
    Call sendReq = [&](int t) { host.kiv().sendReq(loopbackPeerIp(t), sinkPort, frame, kRequestSize, 3, 25); };

    struct Case {
        const char* name;
        const Call* call;
    };
    for (Case operation : {Case{"sendRsp", &sendRsp}, Case{"sendReq", &sendReq}}) {
        for (int threads : {1, 8}) {
            std::vector<double> library;
            std::vector<double> baseline;
            for (int round = 0; round < rounds; ++round) {
                timeCalls(threads, calls, rawSend, baseline);
                timeCalls(threads, calls, *operation.call, library);
            }
            std::string label = std::string(operation.name) + ", " + std::to_string(threads) + " thread" +
                                (threads > 1 ? "s" : "") + ", ";
            Row median;
            median.id = "P6";
            median.measure = label + "median";
            median.unit = "us/call";
            median.library = quantile(library, 0.5);
            median.baseline = quantile(baseline, 0.5);
            median.goal = Goal::ValueAtMost;
            median.limit = 0.5;
            median.baselineName = "raw sendto, same threads";
            median.note = distribution(operation.name, library) + "; " + distribution("sendto", baseline) + "; " +
                          std::to_string(library.size()) + " calls";
            report.add(median);
            Row tail = median;
            tail.measure = label + "99th percentile";
            tail.library = quantile(library, 0.99);
            tail.baseline = quantile(baseline, 0.99);
            tail.goal = Goal::None;
            tail.note.clear();
            report.add(tail);
        }
    }
}

}  // namespace bench
