// Cost of a pooled loop: the publish/collect round trip with workers awake, the wake-up
// after the workers went to sleep, a memory-bound fill against its serial form, and a run of
// short vector loops shaped like a Krylov solve's (an update and a dot product per step on
// the vector lengths of the pipe meshes).
// Target: a round trip with awake workers stays in the low microseconds, far below one
// solver iteration, so loops of a few thousand faces still gain from the pool.
//
//   bench_pool [--pool-threads N] [benchmark flags]   (N: the pool's thread count, default
//                                                      the processors, at most 15)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "service/foundation/blocked.hpp"
#include "service/foundation/platform.hpp"
#include "service/foundation/pool.hpp"

namespace {

std::uint64_t pool_threads = 0;

void ensure_pool() {
    if (pool_threads == 0) pool_threads = std::min<std::uint64_t>(varnok::logical_processors(), 15);
    varnok::init_pool_with_threads(pool_threads);
}

void BM_RoundTripAwake(benchmark::State& state) {
    ensure_pool();
    const std::uint64_t n = 1024;
    for (auto _ : state) {
        varnok::parallel_for(n, 1, [](std::uint64_t start, std::uint64_t end) {
            benchmark::DoNotOptimize(start + end);
        });
    }
    state.counters["workers"] = static_cast<double>(varnok::pool_worker_count());
}
BENCHMARK(BM_RoundTripAwake);

// Workers sleep after a millisecond idle, so a 3 ms pause measures the futex wake path.
void BM_RoundTripAfterIdle(benchmark::State& state) {
    ensure_pool();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        varnok::MonoTime start = varnok::mono_now();
        varnok::parallel_for(1024, 1, [](std::uint64_t start, std::uint64_t end) {
            benchmark::DoNotOptimize(start + end);
        });
        state.SetIterationTime(varnok::elapsed_ms(start) / 1000.0);
    }
}
BENCHMARK(BM_RoundTripAfterIdle)->UseManualTime()->Iterations(2000);

void fill(std::vector<double>& out, std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t i = start; i < end; ++i) out[i] = std::sqrt(static_cast<double>(i) + 0.5);
}

void BM_FillPooled(benchmark::State& state) {
    ensure_pool();
    std::vector<double> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        varnok::parallel_for(out.size(), 8192,
                             [&](std::uint64_t start, std::uint64_t end) { fill(out, start, end); });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillPooled)->Arg(8192)->Arg(1 << 16)->Arg(1 << 20);

void BM_FillSerial(benchmark::State& state) {
    std::vector<double> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        fill(out, 0, out.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillSerial)->Arg(8192)->Arg(1 << 16)->Arg(1 << 20);

// One Krylov-like step: x += a p, then r . r through the fixed blocks, as two pooled loops
// (parallel) or on the caller (serial). The time per step against the serial one shows
// whether vectors of this length gain from the pool.
void krylov_steps(benchmark::State& state, bool parallel) {
    ensure_pool();
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::vector<double> x(n, 1.0), p(n, 0.5), r(n, 0.25);
    varnok::BlockSums sums = varnok::make_block_sums(n, 1);
    // First touch by the threads that work the rows later.
    varnok::elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t i = first; i < end; ++i) x[i] = p[i] = r[i] = 1.0;
    });
    double a = 1e-9;
    for (auto _ : state) {
        varnok::elementwise(n, parallel, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t i = first; i < end; ++i) {
                x[i] += a * p[i];
                r[i] -= a * x[i];
            }
        });
        const double rr = varnok::blocked_sum(n, parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
            for (std::uint64_t i = first; i < end; ++i) acc += r[i] * r[i];
        });
        benchmark::DoNotOptimize(rr);
        a = -a;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["threads"] = static_cast<double>(parallel ? varnok::pool_worker_count() + 1 : 1);
}

void BM_KrylovPooled(benchmark::State& state) { krylov_steps(state, true); }
void BM_KrylovSerial(benchmark::State& state) { krylov_steps(state, false); }
BENCHMARK(BM_KrylovPooled)->Arg(9600)->Arg(150'000)->Arg(614'400);
BENCHMARK(BM_KrylovSerial)->Arg(9600)->Arg(150'000)->Arg(614'400);

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first, so that the benchmark library never sees it.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pool-threads") == 0 && i + 1 < argc) {
            pool_threads = std::strtoull(argv[++i], nullptr, 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
