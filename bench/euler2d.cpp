// Cost of the density-based 2D solver per iteration and cell: Mach 2 flow over a 10 degree
// ramp on structured meshes of about 100,000 and 400,000 cells, first and second order, on the
// solver's thread alone and with the face loop on the whole pool.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "flow2d/euler.hpp"
#include "flow2d/mesh.hpp"
#include "service/pool.hpp"

namespace varnok {
namespace {

// n x n quadrilaterals over [0, 1.5] x [ramp(x), 1]; only the data the density-based solver
// reads (areas, centres, owners, neighbours, area vectors, face centres, zones).
Mesh2d ramp_mesh(int n) {
    const double tan_theta = std::tan(10.0 * 3.14159265358979323846 / 180.0);
    auto node = [&](int i, int j) {
        const double x = 1.5 * i / n;
        const double y0 = x > 0.5 ? (x - 0.5) * tan_theta : 0.0;
        return std::pair{x, y0 + (1.0 - y0) * j / n};
    };
    Mesh2d m;
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    m.vol.resize(cells);
    m.cx.resize(cells);
    m.cy.resize(cells);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const std::pair<double, double> p[4] = {node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1)};
            double a2 = 0.0, sx = 0.0, sy = 0.0;
            for (int k = 0; k < 4; ++k) {
                const auto& u = p[k];
                const auto& w = p[(k + 1) % 4];
                const double cross = u.first * w.second - w.first * u.second;
                a2 += cross;
                sx += (u.first + w.first) * cross;
                sy += (u.second + w.second) * cross;
            }
            const std::size_t c = static_cast<std::size_t>(j) * n + i;
            m.vol[c] = 0.5 * a2;
            m.cx[c] = sx / (3.0 * a2);
            m.cy[c] = sy / (3.0 * a2);
        }
    }
    auto face = [&](int owner, int neigh, std::pair<double, double> a, std::pair<double, double> b, int zone) {
        m.owner.push_back(owner);
        m.neigh.push_back(neigh);
        m.sx.push_back(b.second - a.second);
        m.sy.push_back(-(b.first - a.first));
        m.fx.push_back(0.5 * (a.first + b.first));
        m.fy.push_back(0.5 * (a.second + b.second));
        m.faceEdge.push_back(neigh >= 0 ? -1 : zone);
    };
    auto cell = [n](int i, int j) { return j * n + i; };
    for (int j = 0; j < n; ++j)
        for (int i = 1; i < n; ++i) face(cell(i - 1, j), cell(i, j), node(i, j), node(i, j + 1), -1);
    for (int j = 1; j < n; ++j)
        for (int i = 0; i < n; ++i) face(cell(i, j - 1), cell(i, j), node(i + 1, j), node(i, j), -1);
    for (int j = 0; j < n; ++j) face(cell(0, j), -1, node(0, j + 1), node(0, j), 0);
    for (int j = 0; j < n; ++j) face(cell(n - 1, j), -1, node(n, j), node(n, j + 1), 1);
    for (int i = 0; i < n; ++i) face(cell(i, 0), -1, node(i, 0), node(i + 1, 0), 2);
    for (int i = 0; i < n; ++i) face(cell(i, n - 1), -1, node(i + 1, n), node(i, n), 3);
    for (const char* id : {"left", "right", "bottom", "top"}) {
        MeshEdge e;
        e.id = id;
        m.edges.push_back(e);
    }
    const std::size_t nf = m.owner.size();
    m.orth.assign(nf, 0.0);
    m.tx.assign(nf, 0.0);
    m.ty.assign(nf, 0.0);
    m.nCells = cells;
    m.nFaces = nf;
    return m;
}

Opt ramp_opt(int order, int iterations) {
    Opt opt;
    opt.order = order;
    opt.maxIter = iterations;
    opt.initT = 250.0;
    opt.initP = 50000.0;
    opt.initU = 2.0 * std::sqrt(1.4 * 287.06 * 250.0);
    Bc far;
    far.type = "pressure-far-field";
    far.edges = {"left", "top", "right"};
    far.mach = 2.0;
    far.T = 250.0;
    far.p = 50000.0;
    opt.bcs = {far};
    return opt;
}

// Arguments: cells per side, order, pooled (0 or 1).
void BM_EulerIteration(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int order = static_cast<int>(state.range(1));
    const bool pooled = state.range(2) != 0;
    static Mesh2d mesh;
    if (mesh.nCells != static_cast<std::uint64_t>(n) * n) mesh = ramp_mesh(n);
    // 20 iterations, second order from the third on (min_iter = maxIter / 10).
    const int iterations = 20;
    const Opt opt = ramp_opt(order, iterations);
    std::int64_t done = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = solve_euler_2d_cli(mesh, opt, pooled);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(r);
        done += r->iterations;
    }
    const double cells = static_cast<double>(mesh.nCells);
    state.counters["cells"] = cells;
    // Set-up included: 20 iterations make it a few per cent of the figure.
    state.counters["us_per_iter_cell"] = seconds * 1e6 / (static_cast<double>(done) * cells);
    state.counters["threads"] = pooled ? static_cast<double>(pool_worker_count() + 1) : 1.0;
}
BENCHMARK(BM_EulerIteration)
    ->ArgsProduct({{316, 632}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
}  // namespace varnok

int main(int argc, char** argv) {
    const unsigned hw = std::thread::hardware_concurrency();
    varnok::init_pool_with_threads(hw > 0 ? hw : 1);
    // The solver's console progress would drown the table.
    if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
