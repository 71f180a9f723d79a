// Google Benchmark loops over the internal pieces behind the figures: the
// channel lookup per received frame (P4), the retransmission pass, and the
// pool's take and give (P3, P6).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/peer_table.h"
#include "support/packet_pool.h"

namespace {

// A table of peers 10.0.x.y:9000, every one created through a received frame.
void fillTable(mutual::CPeerTable& table, int peers) {
    for (int i = 0; i < peers; ++i) table.findOrCreateChannel(0x0A000000u + static_cast<unsigned>(i), 9000);
}

void BM_FindOrCreateChannel(benchmark::State& state) {
    mutual::CPeerTable table;
    const int peers = static_cast<int>(state.range(0));
    fillTable(table, peers);
    int next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.findOrCreateChannel(0x0A000000u + static_cast<unsigned>(next), 9000));
        next = next + 1 == peers ? 0 : next + 1;
    }
}
BENCHMARK(BM_FindOrCreateChannel)->Arg(10)->Arg(10000);

void BM_TickAllIdle(benchmark::State& state) {
    mutual::CPeerTable table;
    fillTable(table, static_cast<int>(state.range(0)));
    for (auto _ : state) table.tickAll();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TickAllIdle)->Arg(10)->Arg(10000);

mutual::CPacketPool sharedPool;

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
