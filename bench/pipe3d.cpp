// The pipe case at its default size and at about 150,000 and 600,000 cells: milliseconds per
// outer iteration per million cells, peak memory per cell, on one thread and on all threads,
// and the share of the solve spent in gradients, assembly, Krylov solves and face fluxes.
//
// Each run happens in a child process of its own, so that its peak resident memory is its own
// and its worker pool has the thread count asked for.
//
//   bench_pipe3d [--quick] [--threads N]   (--quick: the default pipe only; N: the pooled
//                                          runs' thread count, default all processors)
//
// One run, for side-by-side comparisons (bench/pipe_vs_simplefoam.sh): a key=value record on
// standard output.
//   bench_pipe3d --one S|M|L --threads N --iters K [--from F]
//       K outer iterations of the 9,600, 150,000 or 614,400-cell pipe; wall time per outer
//       iteration over iterations F+1 .. K (default F = K / 5), after the start-up ones.
//   bench_pipe3d --converge --threads N
//       the default pipe (9,600 cells, the job defaults) run to convergence: iterations and
//       wall time.
// Both records also give the seconds of the whole solve spent in gradients, assembly, Krylov
// solves and face fluxes, and end with a checksum of the result fields' bytes: runs on other thread counts
// must print the same one.
#include <chrono>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "incompressible3d/mesh/mesh3d.hpp"
#include "incompressible3d/simple3d.hpp"
#include "incompressible3d/surface.hpp"
#include "service/foundation/platform.hpp"
#include "service/foundation/pool.hpp"

#include "bench_support.hpp"

using namespace varnok;

namespace {

struct Size {
    const char* name;
    std::uint64_t nCirc, nAxial;
    std::int32_t iters;
    std::int32_t from = 0;  // steady figures from this iteration on
};

// Progress reports stamp the wall clock at every outer iteration.
struct StampSink final : ProgressSink {
    std::int32_t from = 0;
    MonoTime at_from = mono_now();
    MonoTime last = mono_now();
    std::int32_t last_iter = 0;
    bool report(std::int32_t k, double, double, double, std::optional<double>) override {
        last = mono_now();
        last_iter = k;
        if (k == from) at_from = last;
        return true;
    }
};

// What a child sends back through its pipe.
struct Figures {
    std::uint64_t cells = 0;
    std::int32_t iters = 0;
    double mesh_ms = 0.0;
    double solve_ms = 0.0;
    double surfaces_ms = 0.0;
    std::uint64_t rss_before = 0;
    std::uint64_t rss_peak = 0;
    double steady_ms_per_iter = 0.0;  // over the iterations after Size::from
    bool converged = false;
    std::uint64_t checksum = 0;  // of the bytes of u, v, w and p
    Simple3dTimings t;
    bool ok = false;
};

// FNV-1a over the bytes of the result fields: equal checksums mean the same bits, so runs on
// different thread counts (or builds) can be compared for byte identity.
std::uint64_t fields_checksum(const Simple3dResult& r) {
    std::uint64_t hash = 1469598103934665603ull;
    for (const std::vector<double>* field : {&r.u, &r.v, &r.w, &r.p}) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(field->data());
        for (std::size_t i = 0; i < field->size() * sizeof(double); ++i) {
            hash ^= bytes[i];
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

Figures run_case(const Size& size, std::uint64_t threads, bool to_convergence = false) {
    Figures out;
    init_pool_with_threads(threads);
    out.rss_before = peak_rss_bytes();
    PipeParams params;
    params.radius = 0.5;
    params.length = 4.0;
    params.nCirc = size.nCirc;
    params.nAxial = size.nAxial;
    params.nCoreRings = 2;
    params.nWall = 8;
    params.wallFrac = 0.6;
    MonoTime start = mono_now();
    auto mesh = pipe_mesh(params);
    if (!mesh) return out;
    out.mesh_ms = elapsed_ms(start);
    out.cells = mesh->n_cells;

    Simple3dOptions opt;
    opt.pipeProfile = PipeProfile{1.0, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, params.radius};
    opt.velocity = {1.0, 0.0, 0.0};
    opt.maxIter = size.iters;
    opt.parallel = threads > 1;
    StampSink sink;
    sink.from = size.from;
    start = mono_now();
    auto solved = solve_simple3d(*mesh, opt, sink, &out.t);
    if (!solved) return out;
    out.solve_ms = elapsed_ms(start);
    out.iters = solved->iters;
    out.converged = solved->converged;
    out.checksum = fields_checksum(*solved);
    if (sink.last_iter > size.from && size.from > 0) {
        out.steady_ms_per_iter = std::chrono::duration<double, std::milli>(sink.last - sink.at_from).count() /
                                 static_cast<double>(sink.last_iter - size.from);
    }
    if (to_convergence) {
        out.rss_peak = peak_rss_bytes();
        out.ok = true;
        return out;
    }

    start = mono_now();
    const auto surfaces = boundary_surfaces(*mesh, solved->u, solved->v, solved->w, solved->p, 250000);
    const auto sections = plane_sections(*mesh, solved->u, solved->v, solved->w, solved->p,
                                         {SectionSpec{"mid", {2.0, 0.0, 0.0}, {1.0, 0.0, 0.0}}}, 250000);
    out.surfaces_ms = elapsed_ms(start);
    out.rss_peak = peak_rss_bytes();
    out.ok = !surfaces.empty() && !sections.empty();
    return out;
}

double pct(double part, double whole) { return whole > 0.0 ? 100.0 * part / whole : 0.0; }

}  // namespace

// The meshes of the comparison with simpleFoam: the same cell counts as its S, M and L.
bool comparison_size(const char* name, Size& size) {
    if (std::strcmp(name, "S") == 0) size = {"S", 24, 16, 0};
    else if (std::strcmp(name, "M") == 0) size = {"M", 48, 125, 0};
    else if (std::strcmp(name, "L") == 0) size = {"L", 96, 256, 0};
    else return false;
    return true;
}

int run_one(const Size& size, std::uint64_t threads, bool to_convergence) {
    Figures f;
    if (!bench::run_in_child([&] { return run_case(size, threads, to_convergence); }, f)) {
        std::printf("ok=0\n");
        return 1;
    }
    std::printf("ok=1\nsize=%s\ncells=%llu\nthreads=%llu\niterations=%d\nconverged=%d\nsolve_s=%.3f\n"
                "s_per_it=%.6f\nbytes_per_cell=%.0f\ngradients_s=%.3f\nassembly_s=%.3f\nkrylov_s=%.3f\n"
                "fluxes_s=%.3f\nchecksum=%016llx\n",
                size.name, static_cast<unsigned long long>(f.cells), static_cast<unsigned long long>(threads),
                f.iters, f.converged ? 1 : 0, f.solve_ms / 1000.0, f.steady_ms_per_iter / 1000.0,
                static_cast<double>(f.rss_peak - f.rss_before) / static_cast<double>(f.cells),
                f.t.gradients / 1000.0, f.t.assembly / 1000.0, f.t.krylov / 1000.0, f.t.fluxes / 1000.0,
                static_cast<unsigned long long>(f.checksum));
    return 0;
}

int main(int argc, char** argv) {
    bool quick = false;
    std::uint64_t all = logical_processors();
    const char* one = nullptr;
    bool converge = false;
    std::int32_t iters = 30;
    std::int32_t from = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--converge") == 0) converge = true;
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) all = std::strtoull(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--one") == 0 && i + 1 < argc) one = argv[++i];
        if (std::strcmp(argv[i], "--iters") == 0 && i + 1 < argc) iters = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc) from = std::atoi(argv[++i]);
    }
    if (converge) return run_one(Size{"S", 24, 16, 500, 0}, all, true);
    if (one != nullptr) {
        Size size;
        if (!comparison_size(one, size) || iters < 2) {
            std::fprintf(stderr, "bench_pipe3d: --one takes S, M or L and --iters at least 2\n");
            return 2;
        }
        size.iters = iters;
        size.from = from >= 0 && from < iters ? from : iters / 5;
        return run_one(size, all, false);
    }
    std::vector<Size> sizes = {{"default", 24, 16, 30}};
    if (!quick) {
        sizes.push_back({"150k", 48, 125, 10});
        sizes.push_back({"600k", 96, 250, 5});
    }
    std::vector<std::uint64_t> thread_counts = {1};
    if (all > 1) thread_counts.push_back(all);

    std::printf("%-8s %8s %7s %5s %10s %9s %9s %9s %6s %6s %6s %6s %6s\n", "size", "cells", "threads",
                "iters", "ms/it/Mc", "B/cell", "mesh ms", "surf ms", "grad%", "asm%", "kry%",
                "flux%", "rest%");
    for (const Size& size : sizes) {
        for (const std::uint64_t threads : thread_counts) {
            Figures f;
            if (!bench::run_in_child([&] { return run_case(size, threads); }, f)) {
                std::printf("%-8s run failed\n", size.name);
                continue;
            }
            const double mcells = static_cast<double>(f.cells) / 1e6;
            const double per_iter = f.iters > 0 ? f.solve_ms / f.iters / mcells : 0.0;
            const double bytes_per_cell =
                static_cast<double>(f.rss_peak - f.rss_before) / static_cast<double>(f.cells);
            const Simple3dTimings& t = f.t;
            const double rest = f.solve_ms - t.gradients - t.assembly - t.krylov - t.fluxes;
            std::printf("%-8s %8llu %7llu %5d %10.1f %9.0f %9.1f %9.1f %6.1f %6.1f %6.1f %6.1f %6.1f\n",
                        size.name, static_cast<unsigned long long>(f.cells),
                        static_cast<unsigned long long>(threads), f.iters, per_iter, bytes_per_cell,
                        f.mesh_ms, f.surfaces_ms, pct(t.gradients, f.solve_ms), pct(t.assembly, f.solve_ms),
                        pct(t.krylov, f.solve_ms), pct(t.fluxes, f.solve_ms), pct(rest, f.solve_ms));
            std::fflush(stdout);
        }
    }
    return 0;
}
