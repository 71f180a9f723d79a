// P7: when 1,000 requests to silent peers are resent and given up, against
// their schedule (resend k at k x interval after the first send, give-up at
// (retries + 1) x interval). The baseline is a raw loop that resends the same
// datagrams when due, checking on a 100 ms tick.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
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

// Runs the same request schedule twice, first through a hand-written resend loop and then through
// the library, and turns each run into signed timing errors. In both runs a receiver thread stamps
// datagrams as they reach the silent peers, while the calling thread stamps the give-ups, both
// into one Timeline. The Timeline has no lock: the two threads write different vectors, and the
// errors are computed only after the receiver has been joined. Times are in nanoseconds until
// errors() divides them by this constant.
constexpr std::int64_t kMs = 1'000'000;

struct Schedule {
    int requests;
    int retries;
    int intervalS;
};

// The arrival time of every transmission at the silent peers and the time
// each give-up was seen.
class Timeline {
public:
    // A time of 0 means "never seen", which errors() relies on for give-ups. Each peer has one
    // slot for the first send and one for each retry.
    explicit Timeline(const Schedule& schedule)
        : schedule(schedule),
          sends(schedule.requests, std::vector<std::int64_t>(schedule.retries + 1, 0)),
          counts(schedule.requests, 0),
          giveUps(schedule.requests, 0) {}

    void arrival(int peer, std::int64_t time) {
        if (peer < 0 || peer >= schedule.requests) return;
        // Surplus arrivals are counted but not stored: with 3 retries the slots are 0 to 3, and a
        // fifth datagram only raises the count to 5, which errors() then rejects.
        if (counts[peer] <= schedule.retries) sends[peer][counts[peer]] = time;
        ++counts[peer];
    }
    void giveUp(int peer, std::int64_t time) {
        if (peer >= 0 && peer < schedule.requests) giveUps[peer] = time;
    }

    // The worst values are magnitudes; the low and high ones keep their sign, negative meaning
    // early.
    struct Errors {
        double worstResendMs = 0;
        double worstGiveUpMs = 0;
        double resendLowMs = 0, resendHighMs = 0, giveUpLowMs = 0, giveUpHighMs = 0;
        int missing = 0;  // transmissions or give-ups that never came, or came too often
    };
    Errors errors() const {
        Errors result;
        const std::int64_t interval = schedule.intervalS * 1000 * kMs;
        bool firstResend = true;
        bool firstGiveUp = true;
        // The first error sets both ends of the range; starting from the initial 0 would make
        // every range include 0.
        auto note = [](double error, bool& first, double& worst, double& low, double& high) {
            worst = std::max(worst, std::fabs(error));
            low = first ? error : std::min(low, error);
            high = first ? error : std::max(high, error);
            first = false;
        };
        for (int peer = 0; peer < schedule.requests; ++peer) {
            // An incomplete or overfull peer adds one to missing and is left out of the errors,
            // since an unfilled slot would read as time 0.
            if (counts[peer] != schedule.retries + 1 || giveUps[peer] == 0) {
                ++result.missing;
                continue;
            }
            for (int k = 1; k <= schedule.retries; ++k) {
                // Measured from the first arrival, not from the send call: at a 1 s interval, a
                // second resend arriving 2.03 s after the first datagram gives +30 ms.
                double error = static_cast<double>(sends[peer][k] - sends[peer][0] - k * interval) / kMs;
                note(error, firstResend, result.worstResendMs, result.resendLowMs, result.resendHighMs);
            }
            double error =
                static_cast<double>(giveUps[peer] - sends[peer][0] - (schedule.retries + 1) * interval) / kMs;
            note(error, firstGiveUp, result.worstGiveUpMs, result.giveUpLowMs, result.giveUpHighMs);
        }
        return result;
    }

private:
    Schedule schedule;
    std::vector<std::vector<std::int64_t>> sends;
    std::vector<int> counts;
    std::vector<std::int64_t> giveUps;
};

// Records every datagram that reaches the silent peers until stopped.
class SilentPeers {
public:
    explicit SilentPeers(Timeline& timeline) : timeline(timeline) {
        worker = std::thread([this] {
            std::uint8_t buffer[256];
            std::uint32_t to;
            while (!stopping.load()) {
                // One socket stands in for all the peers, so the destination address, not the
                // sender's, tells which peer was meant.
                if (sock.receive(buffer, sizeof buffer, 20, nullptr, nullptr, &to) > 0) {
                    // Inside the lambda the plain name would mean the constructor's parameter,
                    // which is not captured.
                    this->timeline.arrival(loopbackPeerIndex(to), nowNs());
                }
            }
        });
    }
    ~SilentPeers() {
        // The flag is read between receives, so the join lasts until the current receive returns.
        // Once joined, nothing else writes arrivals.
        stopping.store(true);
        worker.join();
    }
    SilentPeers(const SilentPeers&) = delete;
    SilentPeers& operator=(const SilentPeers&) = delete;
    // In network byte order, as both runs pass it straight to their send calls.
    std::uint16_t port() const { return toNetworkOrder16(sock.port()); }

private:
    Timeline& timeline;
    RawUdp sock;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

Timeline::Errors libraryRun(KivHost& host, const Schedule& schedule) {
    Timeline timeline(schedule);
    {
        // The inner block ends the receiver thread before errors() reads what it wrote.
        SilentPeers peers(timeline);
        std::uint8_t frame[kRequestSize];
        buildKivFrame(frame, kRequestSize, 0x07);
        for (int i = 0; i < schedule.requests; ++i) {
            host.kiv().sendReq(loopbackPeerIp(i), peers.port(), frame, kRequestSize,
                               static_cast<unsigned char>(schedule.retries),
                               static_cast<unsigned char>(schedule.intervalS));
        }
        // Five seconds beyond the last scheduled give-up: 3 retries at 1 s allow (3 + 1) * 1 + 5 =
        // 9 s. Requests not given up by then keep time 0 and count as missing.
        std::int64_t deadline = nowNs() + ((schedule.retries + 1) * schedule.intervalS + 5) * 1000 * kMs;
        int given = 0;
        WPARAM kind;
        std::uint8_t cmd;
        std::uint32_t ip;
        while (given < schedule.requests && nowNs() < deadline) {
            // Only deliveries of kind 1 count as give-ups, stamped when this thread takes them, so
            // the delay of delivery is part of the error.
            if (host.nextDelivery(100, &kind, &cmd, &ip) && kind == 1) {
                timeline.giveUp(loopbackPeerIndex(ip), nowNs());
                ++given;
            }
        }
    }
    return timeline.errors();
}

Timeline::Errors rawRun(const Schedule& schedule) {
    Timeline timeline(schedule);
    {
        SilentPeers peers(timeline);
        RawUdp sender;
        std::uint8_t frame[kRequestSize];
        buildKivFrame(frame, kRequestSize, 0x07);
        std::vector<std::int64_t> firstSend(schedule.requests);
        std::vector<int> resent(schedule.requests, 0);
        for (int i = 0; i < schedule.requests; ++i) {
            firstSend[i] = nowNs();
            sender.sendTo(loopbackPeerIp(i), peers.port(), frame, kRequestSize);
        }
        const std::int64_t interval = schedule.intervalS * 1000 * kMs;
        auto tick = std::chrono::steady_clock::now();
        for (int open = schedule.requests; open > 0;) {
            // Advancing a fixed time point keeps the ticks from drifting by the length of each
            // pass.
            tick += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(tick);
            std::int64_t now = nowNs();
            for (int i = 0; i < schedule.requests; ++i) {
                // The counter is also the state: with 3 retries, values 0 to 2 wait for the
                // resends at 1, 2 and 3 s, 3 waits for the give-up at 4 s, and 4 marks the request
                // closed.
                if (resent[i] > schedule.retries || now < firstSend[i] + (resent[i] + 1) * interval) continue;
                if (resent[i] < schedule.retries) {
                    sender.sendTo(loopbackPeerIp(i), peers.port(), frame, kRequestSize);
                } else {
                    timeline.giveUp(i, now);
                    --open;
                }
                ++resent[i];
            }
        }
        // Gives the receiver time to stamp datagrams still queued before the end of the block
        // stops it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return timeline.errors();
}

std::string range(double low, double high) {
    char text[64];
    std::snprintf(text, sizeof text, "[%+.1f, %+.1f] ms", low, high);
    return text;
}

}  // namespace

void figureRetrySchedule(const Options& options, Report& report) {
    const Schedule schedule = options.smoke ? Schedule{20, 1, 1} : Schedule{1000, 3, 1};
    WorkDir dir("retry-schedule", false);
    KivHost host(freeUdpPort());
    Timeline::Errors raw = rawRun(schedule);
    Timeline::Errors library = libraryRun(host, schedule);

    std::string what = std::to_string(schedule.requests) + " requests, retries " + std::to_string(schedule.retries) +
                       ", interval " + std::to_string(schedule.intervalS) + " s";
    Row resend;
    resend.id = "P7";
    resend.measure = "resend time, worst |error| vs schedule";
    resend.unit = "ms";
    resend.library = library.worstResendMs;
    resend.baseline = raw.worstResendMs;
    resend.goal = Goal::ValueAtMost;
    resend.limit = 100;
    resend.baselineName = "raw loop on a 100 ms tick";
    resend.showRatio = false;
    resend.note = what + "; error range library " + range(library.resendLowMs, library.resendHighMs) + ", baseline " +
                  range(raw.resendLowMs, raw.resendHighMs);
    // Missing requests add nothing to the worst error, which stays 0 if all are missing, so they
    // must fail the row themselves.
    if (library.missing > 0) resend.failure = std::to_string(library.missing) + " requests off schedule";
    // Copied after the failure is set, so both rows carry it along with the goal and limit.
    Row giveUp = resend;
    giveUp.measure = "give-up time, worst |error| vs schedule";
    giveUp.library = library.worstGiveUpMs;
    giveUp.baseline = raw.worstGiveUpMs;
    giveUp.note = "error range library " + range(library.giveUpLowMs, library.giveUpHighMs) + ", baseline " +
                  range(raw.giveUpLowMs, raw.giveUpHighMs) + "; give-up seen on the application's window";
    report.add(resend);
    report.add(giveUp);
}

}  // namespace bench
