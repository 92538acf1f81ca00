// The linear solvers of the 3D pressure-based solver on one thread, on the pattern of the
// 150,000-cell pipe: a matrix product, a Jacobi-preconditioned BiCGSTAB solve of a
// momentum-like system and a multigrid-preconditioned CG solve of a pressure-like one.
// Each solve starts from zero; the counters give its iterations, so that a change of cost per
// iteration can be told from a change of iteration count.
//
//   bench_krylov3d [--benchmark_filter=...]   (VARNOK_KRYLOV_SIZE=S|M|L picks the pipe)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/mesh/mesh3d.hpp"
#include "service/foundation/pool.hpp"

using namespace varnok;

namespace {

struct Case {
    Mesh3d mesh;
    CsrPattern pattern;
    std::vector<double> offDiag, pressureDiag, momentumDiag, rhs;
};

// Couplings that vary smoothly from row to row; a row with fewer neighbours than the most
// any row has is taken to lie on a fixed-value boundary, which keeps the pressure-like
// system definite.
const Case& pipe_case() {
    static const Case c = [] {
        Case out;
        PipeParams params;
        params.radius = 0.5;
        params.length = 4.0;
        params.nCirc = 48;
        params.nAxial = 125;
        const char* size = std::getenv("VARNOK_KRYLOV_SIZE");
        if (size != nullptr && std::strcmp(size, "S") == 0) {
            params.nCirc = 24;
            params.nAxial = 16;
        } else if (size != nullptr && std::strcmp(size, "L") == 0) {
            params.nCirc = 96;
            params.nAxial = 256;
        }
        params.nCoreRings = 2;
        params.nWall = 8;
        params.wallFrac = 0.6;
        out.mesh = pipe_mesh(params).value();
        out.pattern = csr_pattern(out.mesh);
        const std::uint64_t n = out.mesh.n_cells;
        const CsrPattern& p = out.pattern;
        std::uint64_t widest = 0;
        for (std::uint64_t i = 0; i < n; ++i) widest = std::max(widest, p.rowStart[i + 1] - p.rowStart[i]);
        out.offDiag.resize(p.columns.size());
        out.pressureDiag.resize(n);
        out.momentumDiag.resize(n);
        out.rhs.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (std::uint64_t k = p.rowStart[i]; k < p.rowStart[i + 1]; ++k) {
                const std::uint64_t j = p.columns[k];
                out.offDiag[k] = 1.0 + 0.5 * std::sin(0.001 * static_cast<double>(i + j));
                sum += out.offDiag[k];
            }
            const double boundary = static_cast<double>(widest - (p.rowStart[i + 1] - p.rowStart[i]));
            out.pressureDiag[i] = sum + boundary;
            out.momentumDiag[i] = 1.2 * sum + boundary;
            out.rhs[i] = std::cos(0.0003 * static_cast<double>(i));
        }
        return out;
    }();
    return c;
}

// 32 bits of an FNV-1a hash of x's bytes, exact in a benchmark counter: equal values mean the
// same solution bits.
double checksum(const std::vector<double>& x) {
    std::uint32_t h = 2166136261u;
    const auto* bytes = reinterpret_cast<const unsigned char*>(x.data());
    for (std::size_t i = 0; i < x.size() * sizeof(double); ++i) h = (h ^ bytes[i]) * 16777619u;
    return static_cast<double>(h);
}

void BM_Matvec(benchmark::State& state) {
    init_pool_with_threads(1);
    const Case& c = pipe_case();
    std::vector<double> y(c.rhs.size());
    for (auto _ : state) {
        csr_matvec(c.pattern, c.momentumDiag, c.offDiag, c.rhs, y, false);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_Matvec)->Unit(benchmark::kMicrosecond);

void BM_Bicgstab(benchmark::State& state) {
    init_pool_with_threads(1);
    const Case& c = pipe_case();
    KrylovWorkspace3d ws = make_krylov_workspace_3d(c.rhs.size());
    std::vector<double> x(c.rhs.size());
    for (auto _ : state) {
        std::fill(x.begin(), x.end(), 0.0);
        benchmark::DoNotOptimize(solve_bicgstab(c.pattern, c.momentumDiag, c.offDiag, c.rhs, x, ws, 1e-8, false));
    }
    state.SetLabel(std::to_string(static_cast<std::uint32_t>(checksum(x))));
}
BENCHMARK(BM_Bicgstab)->Unit(benchmark::kMillisecond);

void BM_Pcg(benchmark::State& state) {
    init_pool_with_threads(1);
    const Case& c = pipe_case();
    KrylovWorkspace3d ws = make_krylov_workspace_3d(c.rhs.size());
    std::vector<double> x(c.rhs.size());
    for (auto _ : state) {
        std::fill(x.begin(), x.end(), 0.0);
        benchmark::DoNotOptimize(solve_pcg(c.pattern, c.pressureDiag, c.offDiag, c.rhs, x, ws, false));
    }
    state.SetLabel(std::to_string(static_cast<std::uint32_t>(checksum(x))));
}
BENCHMARK(BM_Pcg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
