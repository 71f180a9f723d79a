// Google Benchmark loops over the internal pieces behind the figures: the
// channel lookup per received frame (P4), past the table's limit too, the
// retransmission pass, and the pool's take and give (P3, P6).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/peer_table.h"
#include "support/packet_pool.h"

namespace {

// A table of peers 10.0.x.y:9000, every one created through a received frame.
void fillTable(mutual::PeerTable& table, int peers) {
    for (int i = 0; i < peers; ++i) table.findOrCreateChannel(0x0A000000u + static_cast<unsigned>(i), 9000);
}

void BM_FindOrCreateChannel(benchmark::State& state) {
    mutual::PeerTable table;
    const int peers = static_cast<int>(state.range(0));
    fillTable(table, peers);
    int next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.findOrCreateChannel(0x0A000000u + static_cast<unsigned>(next), 9000));
        next = next + 1 == peers ? 0 : next + 1;
    }
}
BENCHMARK(BM_FindOrCreateChannel)->Arg(10)->Arg(10000)->Arg(65536);

// A frame from a source never heard before, with the table at its limit:
// the scratch channel (every source past the first 65,536 of a flood).
void BM_FindOrCreateChannelPastLimit(benchmark::State& state) {
    mutual::PeerTable table;
    fillTable(table, static_cast<int>(table.channelLimit()));
    std::uint32_t next = 0x0B000000u;
    for (auto _ : state) benchmark::DoNotOptimize(table.findOrCreateChannel(next++, 9000));
}
BENCHMARK(BM_FindOrCreateChannelPastLimit);

// One pass over a table of idle channels and one busy channel: the cost of a
// pass, which must not grow with the idle channels.
void BM_TickAllIdle(benchmark::State& state) {
    mutual::PeerTable table;
    fillTable(table, static_cast<int>(state.range(0)));
    CPacket* request = table.pool.take(8);
    request->length = 8;
    request->retries = 255;
    request->interval = 255;
    table.queueRequest(table.channels[0], request);
    mutual::PassStep step;
    for (auto _ : state) {
        table.beginPass();
        while (table.nextStep(&step)) {
        }
    }
}
BENCHMARK(BM_TickAllIdle)->Arg(10)->Arg(10000)->Arg(65536);

mutual::PacketPool sharedPool;

void BM_PoolTakeGive(benchmark::State& state) {
    for (auto _ : state) {
        CPacket* packet = sharedPool.take(12);
        benchmark::DoNotOptimize(packet);
        sharedPool.give(packet);
    }
}
BENCHMARK(BM_PoolTakeGive)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
