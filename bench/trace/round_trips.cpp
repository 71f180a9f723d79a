// mutual_round_trips: one P1 contender alone, for counting what one round
// trip costs under strace or perf, which the figures' alternation would mix:
//   strace -f -c build/bench/bench/mutual_round_trips library 20000
//   perf stat -e context-switches taskset -c 3 build/bench/bench/mutual_round_trips raw4 2
// library: a host exchange object sends a request, a device exchange object
// acknowledges it automatically (count of trips after a warm-up of 200);
// pingpong: the raw two-thread blocking ping-pong; raw4: the raw program with
// four threads and four hand-overs a trip; raw3: the same with the request
// sent from the application's thread, the library's three hand-overs;
// raw3poll: raw3 whose socket threads wait in poll() before they read (each
// for the given seconds).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "figures/figures.h"
#include "harness/blocking_baselines.h"
#include "harness/handed_over_ping_pong.h"
#include "harness/kiv_app.h"
#include "harness/raw_udp.h"

namespace {

int libraryTrips(long trips) {
    bench::KivApp device(bench::freeUdpPort());
    bench::KivHost host(bench::freeUdpPort());
    std::uint8_t frame[bench::kRequestSize];
    bench::buildKivFrame(frame, bench::kRequestSize, 0x07);
    auto trip = [&] {
        return host.roundTrip(bench::loopbackIp(), bench::toNetworkOrder16(device.udpPort()), frame,
                              bench::kRequestSize);
    };
    for (int i = 0; i < 200; ++i) trip();
    const auto start = std::chrono::steady_clock::now();
    long made = 0;
    for (long i = 0; i < trips; ++i) made += trip();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld of %ld round trips in %.3f s: %.0f trips/s\n", made, trips, seconds, made / seconds);
    return made == trips ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "library";
    if (std::strcmp(mode, "library") == 0) {
        return libraryTrips(argc > 2 ? std::atol(argv[2]) : 20000);
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    double rate = 0;
    if (std::strcmp(mode, "pingpong") == 0) {
        bench::BlockingUdpEcho echo(bench::kAckSize);
        rate = bench::blockingPingPong(echo.port(), bench::kRequestSize, seconds);
    } else if (std::strcmp(mode, "raw4") == 0) {
        rate = bench::handedOverPingPong(bench::kRequestSize, bench::kAckSize, seconds);
    } else if (std::strcmp(mode, "raw3") == 0) {
        rate = bench::handedOverPingPong(bench::kRequestSize, bench::kAckSize, seconds, bench::HandOvers::Three);
    } else if (std::strcmp(mode, "raw3poll") == 0) {
        rate = bench::handedOverPingPong(bench::kRequestSize, bench::kAckSize, seconds,
                                         bench::HandOvers::ThreeWaitingInPoll);
    } else {
        std::fprintf(stderr, "usage: mutual_round_trips [library [trips] | pingpong | raw4 | raw3 | raw3poll [seconds]]\n");
        return 2;
    }
    std::printf("%s: %.0f trips/s (%.0f trips in %.1f s)\n", mode, rate, rate * seconds, seconds);
    return 0;
}
