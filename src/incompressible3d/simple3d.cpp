#include "incompressible3d/simple3d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/momentum3d.hpp"
#include "incompressible3d/pressure3d.hpp"
#include "service/foundation/platform.hpp"
#include "service/foundation/blocked.hpp"
#include "service/foundation/pool.hpp"

namespace varnok {

namespace {

constexpr std::uint64_t kMinParallel = 8192;

// Smallest cell loop that goes to the pool.
std::uint64_t min_cells() { return pool_min(kMinParallel, kCellsPerShare); }

// The fused passes work their cells in runs of this many, so that what one step writes for a
// run is still in cache when the next step of the same pass reads it.
constexpr std::uint64_t kCellRun = 256;

// body(start, stop) for the runs of [first, end), in ascending order.
template <class Body>
void for_cell_runs(std::uint64_t first, std::uint64_t end, Body&& body) {
    for (std::uint64_t start = first; start < end; start += kCellRun) body(start, std::min(end, start + kCellRun));
}

// Largest of a and b where a NaN a yields b (std::max would keep the NaN).
inline double max_or_second(double a, double b) { return std::isnan(a) ? b : std::max(a, b); }

}  // namespace

Vec3 inflow_velocity(const Simple3dOptions& options, const Vec3& x) {
    if (options.ductProfile) {
        const double h = options.ductProfile->height;
        const double um = options.ductProfile->uMax;
        const double y = x[1];
        const double z = x[2];
        const double speed = 16.0 * um * y * z * (h - y) * (h - z) / (h * h * h * h);
        return {std::max(0.0, speed), 0.0, 0.0};
    }
    if (options.pipeProfile) {
        const PipeProfile& pp = *options.pipeProfile;
        Vec3 axis{1.0, 0.0, 0.0};
        const double a2 = vec3::dot(pp.axis, pp.axis);
        if (a2 > 0.0) axis = vec3::scale(pp.axis, 1.0 / std::sqrt(a2));
        const Vec3 rel = vec3::sub(x, pp.centre);
        const double s = vec3::dot(rel, axis);
        const double r = vec3::norm(vec3::sub(rel, vec3::scale(axis, s)));
        const double q = r / pp.radius;
        const double speed = std::max(0.0, 2.0 * pp.uAvg * (1.0 - q * q));
        return vec3::scale(axis, speed);
    }
    return options.velocity;
}

BoundaryValues3d inlet_boundary_values(const Mesh3d& mesh, const Simple3dOptions& options) {
    BoundaryValues3d bv;
    const std::uint64_t nf = mesh.n_faces;
    for (auto& comp : bv.faceVelocity) comp.assign(nf, 0.0);
    bv.facePressure.assign(nf, options.pOutlet);
    double inflow = 0.0;
    for (std::uint64_t f = 0; f < nf; ++f) {
        if (mesh.face_kind[f] == FaceKind::inlet) {
            const Vec3 vel = inflow_velocity(options, mesh.face_centre[f]);
            for (int c = 0; c < 3; ++c) bv.faceVelocity[c][f] = vel[c];
            const double speed = vec3::norm(vel);
            if (speed > bv.maxInletSpeed) bv.maxInletSpeed = speed;
            const double q = vec3::dot(mesh.face_area[f], vel);
            if (q < 0.0) inflow += -q;
        } else if (mesh.face_kind[f] == FaceKind::outlet) {
            bv.hasOutlet = true;
        }
    }
    bv.inflowMassRate = options.rho * inflow;
    return bv;
}

void initial_velocity(const Mesh3d& mesh, const Simple3dOptions& options, std::span<double> u,
                      std::span<double> v, std::span<double> w) {
    for (std::uint64_t i = 0; i < mesh.n_cells; ++i) {
        const Vec3 vel = inflow_velocity(options, mesh.cell_centre[i]);
        u[i] = vel[0];
        v[i] = vel[1];
        w[i] = vel[2];
    }
}

void initial_fluxes_task(const InitialFluxesContext& ctx, std::uint64_t first, std::uint64_t end) {
    const Mesh3d& mesh = *ctx.mesh;
    const BoundaryValues3d& bv = *ctx.bv;
    for (std::uint64_t f = first; f < end; ++f) {
        const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
        const std::int32_t nb = mesh.face_neighbour[f];
        Vec3 vel{ctx.u[o], ctx.v[o], ctx.w[o]};
        if (nb >= 0) {
            const auto n = static_cast<std::uint64_t>(nb);
            vel = {0.5 * ctx.u[o] + 0.5 * ctx.u[n], 0.5 * ctx.v[o] + 0.5 * ctx.v[n],
                   0.5 * ctx.w[o] + 0.5 * ctx.w[n]};
        } else if (mesh.face_kind[f] == FaceKind::inlet || mesh.face_kind[f] == FaceKind::wall) {
            vel = {bv.faceVelocity[0][f], bv.faceVelocity[1][f], bv.faceVelocity[2][f]};
        } else if (mesh.face_kind[f] == FaceKind::symmetry) {
            vel = {0.0, 0.0, 0.0};
        }
        ctx.flux[f] = ctx.rho * vec3::dot(vel, mesh.face_area[f]);
    }
}

void initial_fluxes(const Mesh3d& mesh, std::span<const double> u, std::span<const double> v,
                    std::span<const double> w, std::span<double> flux, double rho,
                    const BoundaryValues3d& bv, bool parallel) {
    const InitialFluxesContext ctx{&mesh, u, v, w, flux, rho, &bv};
    parallel_for_if(parallel, mesh.n_faces, pool_min(kMinParallel, kFacesPerShare),
                    [&ctx](std::uint64_t first, std::uint64_t end) { initial_fluxes_task(ctx, first, end); });
}

namespace {

// Net outflow of cell c: its faces' fluxes in ascending face order, as a face loop adding into
// both cells would, so the imbalance is the same whoever computes a cell.
inline double cell_imbalance(const Mesh3d& mesh, const CellFaces& cf, std::span<const double> flux, std::uint64_t c) {
    double sum = 0.0;
    for (std::uint64_t k = cf.offsets[c]; k < cf.offsets[c + 1]; ++k) {
        const std::uint64_t f = cf.faces[k];
        if (static_cast<std::uint64_t>(mesh.face_owner[f]) == c) {
            sum += flux[f];
        } else {
            sum -= flux[f];
        }
    }
    return sum;
}

}  // namespace

double continuity_residual(const Mesh3d& mesh, const CellFaces& cf, std::span<const double> flux,
                           std::span<double> imbalance, double reference, BlockSums& sums, bool parallel) {
    const double total = blocked_sum(mesh.n_cells, parallel, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
        for (std::uint64_t c = first; c < end; ++c) {
            const double sum = cell_imbalance(mesh, cf, flux, c);
            imbalance[c] = sum;
            acc += std::fabs(sum);
        }
    });
    return total / reference;
}

double continuity_and_pressure_correction(const PressureCorrectionContext& ctx, std::span<const double> flux,
                                          double reference, bool hasOutlet, std::span<double> p_corr,
                                          BlockSums& sums, bool parallel) {
    const Mesh3d& mesh = *ctx.mesh;
    const CellFaces& cf = *ctx.cf;
    const std::uint64_t n = mesh.n_cells;
    // Each row's right side is its cell's imbalance negated, so the imbalance is kept in rhs
    // itself and negated there by the row's assembly.
    PressureCorrectionContext rows = ctx;
    rows.imbalance = ctx.rhs;
    const bool pooled = parallel && n >= min_cells();
    const double total = blocked_sum(n, pooled, sums, [&](std::uint64_t first, std::uint64_t end, double& acc) {
        for_cell_runs(first, end, [&](std::uint64_t start, std::uint64_t stop) {
            for (std::uint64_t c = start; c < stop; ++c) {
                const double sum = cell_imbalance(mesh, cf, flux, c);
                ctx.rhs[c] = sum;
                acc += std::fabs(sum);
                p_corr[c] = 0.0;
            }
            pressure_correction_task(rows, start, stop);
        });
    });
    pin_pressure_correction(rows, hasOutlet);
    return total / reference;
}

namespace {

// The three sums of the momentum residual: sum |e|, sum |diag x| and sum diag.
struct ResidualSums {
    double norm = 0.0, s1 = 0.0, diag_sum = 0.0;
};

inline void add_residual_row(const CsrPattern& pattern, std::span<const double> diag,
                             std::span<const double> offDiag, std::span<const double> rhs,
                             std::span<const double> x, std::uint64_t i, double* acc) {
    double e = rhs[i] - diag[i] * x[i];
    for (std::uint64_t k = pattern.rowStart[i]; k < pattern.rowStart[i + 1]; ++k) e += offDiag[k] * x[pattern.columns[k]];
    acc[0] += std::fabs(e);
    acc[1] += std::fabs(diag[i] * x[i]);
    acc[2] += diag[i];
}

inline void relax_row(std::span<double> diag, std::span<double> rhs, std::span<const double> x, double alpha,
                      std::uint64_t i) {
    if (diag[i] > 0.0) {
        rhs[i] = rhs[i] + ((1.0 - alpha) / alpha) * diag[i] * x[i];
        diag[i] = diag[i] / alpha;
    } else {
        diag[i] = 1.0;
        rhs[i] = x[i];
    }
}

double scaled_residual(const ResidualSums& r, double reference_speed) {
    const double s2 = std::fabs(reference_speed) * r.diag_sum;
    const double scale = max_or_second(r.s1, s2);
    return scale > 0.0 ? r.norm / scale : 0.0;
}

ResidualSums residual_sums(std::span<const double> out) { return ResidualSums{out[0], out[1], out[2]}; }

}  // namespace

double momentum_residual(const CsrPattern& pattern, std::span<const double> diag,
                         std::span<const double> offDiag, std::span<const double> rhs,
                         std::span<const double> x, double reference_speed) {
    const std::uint64_t n = pattern.rowStart.size() - 1;
    BlockSums sums = make_block_sums(n, 3);
    std::array<double, 3> out{};
    blocked_sums(n, false, sums, 3, out, [&](std::uint64_t first, std::uint64_t end, double* acc) {
        for (std::uint64_t i = first; i < end; ++i) add_residual_row(pattern, diag, offDiag, rhs, x, i, acc);
    });
    return scaled_residual(residual_sums(out), reference_speed);
}

void under_relax(std::span<double> diag, std::span<double> rhs, std::span<const double> x,
                 double alpha) {
    for (std::size_t i = 0; i < diag.size(); ++i) relax_row(diag, rhs, x, alpha, i);
}

double assemble_relax_momentum(const MomentumInputs& in, std::span<double> offDiag, std::span<double> diag,
                               std::span<double> rhs, std::span<double> face_term, double reference_speed,
                               double alpha, std::span<double> factor, BlockSums& sums) {
    const Mesh3d& mesh = *in.mesh;
    const std::uint64_t n = mesh.n_cells;
    const CsrPattern& pattern = *in.pattern;
    const std::span<const double> x = in.velocity[in.component];
    momentum_face_terms(in, in.secondOrder ? in.limiter : std::span<const double>{}, face_term);
    const MomentumAssemblyContext ctx{&in, face_term, offDiag, diag, rhs};
    // A row's residual reads only its own coefficients (and x), so a run of rows can be
    // relaxed as soon as it is assembled; the pass goes to the pool only where the assembly
    // alone would.
    const bool pooled = in.parallel && n >= min_cells();
    std::array<double, 3> out{};
    blocked_sums(n, pooled, sums, 3, out, [&](std::uint64_t first, std::uint64_t end, double* acc) {
        for_cell_runs(first, end, [&](std::uint64_t start, std::uint64_t stop) {
            momentum_assembly_task(ctx, start, stop);
            for (std::uint64_t i = start; i < stop; ++i) {
                add_residual_row(pattern, diag, offDiag, rhs, x, i, acc);
                relax_row(diag, rhs, x, alpha, i);
                const double dg = diag[i];
                factor[i] = dg > 0.0 ? mesh.cell_volume[i] / dg : 0.0;
            }
        });
    });
    return scaled_residual(residual_sums(out), reference_speed);
}

namespace {

// Everything one solve allocates, created before the first iteration.
struct Simple3dState {
    CsrPattern pattern;
    CellFaces cf;
    std::vector<std::uint8_t> slots;
    std::vector<double> weight;  // face_weights
    KrylovWorkspace3d ws;
    std::array<std::vector<double>, 3> vel;  // u, v, w
    std::vector<double> p, p_corr, flux;
    std::array<std::vector<Vec3>, 3> grad_vel;
    std::vector<Vec3> grad_p;
    std::array<std::vector<double>, 3> dfac;
    std::vector<double> diag, offDiag, rhs;
    std::array<std::vector<double>, 3> psi;  // the limiters of u, v and w
    // One number per face whose use changes within an iteration: the momentum face terms
    // during the momentum assemblies, then the face factors from the face fluxes to the flux
    // correction (the momentum factors do not change in between).
    std::vector<double> face_scratch;
    std::vector<std::uint8_t> vel_flag, p_flag;
    BlockSums sums;  // three lanes
};

// Books the time since the previous lap to one kind of work; free without a timings record.
struct Lap {
    Simple3dTimings* timings;
    MonoTime last = mono_now();
    void book(double Simple3dTimings::*kind) {
        if (timings == nullptr) return;
        const MonoTime now = mono_now();
        timings->*kind += std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
    }
};

void fill_result(Simple3dResult& out, Simple3dState& st) {
    out.u = std::move(st.vel[0]);
    out.v = std::move(st.vel[1]);
    out.w = std::move(st.vel[2]);
    out.p = std::move(st.p);
    const ResidualEntry3d last = last_row_or_infinity<ResidualEntry3d>(out.history);
    out.cont = last.cont;
    out.resU = last.u;
    out.resV = last.v;
    out.resW = last.w;
}

}  // namespace

std::expected<Simple3dResult, std::string> solve_simple3d(const Mesh3d& mesh,
                                                          const Simple3dOptions& options,
                                                          ProgressSink& progress,
                                                          Simple3dTimings* timings) {
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        if (mesh.face_kind[f] == FaceKind::far_field) {
            return std::unexpected(std::string("Pressure far-field requires the 3D density-based solver"));
        }
    }
    if (!(options.rho > 0.0) || !(options.mu > 0.0)) {
        return std::unexpected(std::string("density and viscosity must be positive"));
    }

    const std::uint64_t nc = mesh.n_cells;
    const std::uint64_t nf = mesh.n_faces;
    const bool par = options.parallel;
    const double rho = options.rho;

    Lap lap{timings};
    Simple3dState st;
    st.pattern = csr_pattern(mesh);
    st.cf = cell_faces(mesh);
    st.slots = face_slots(mesh, st.pattern, st.cf);
    st.weight = face_weights(mesh);
    st.ws = make_krylov_workspace_3d(nc);
    for (auto& a : st.vel) a.assign(nc, 0.0);
    st.p.assign(nc, options.pOutlet);
    st.p_corr.assign(nc, 0.0);
    st.flux.assign(nf, 0.0);
    for (auto& g : st.grad_vel) g.assign(nc, Vec3{});
    st.grad_p.assign(nc, Vec3{});
    for (auto& a : st.dfac) a.assign(nc, 0.0);
    st.diag.assign(nc, 0.0);
    st.rhs.assign(nc, 0.0);
    st.offDiag.assign(st.pattern.columns.size(), 0.0);
    if (options.secondOrder) {
        for (auto& a : st.psi) a.assign(nc, 1.0);
    }
    st.face_scratch.assign(nf, 0.0);
    st.sums = make_block_sums(nc, 3);

    initial_velocity(mesh, options, st.vel[0], st.vel[1], st.vel[2]);
    const BoundaryValues3d bv = inlet_boundary_values(mesh, options);
    initial_fluxes(mesh, st.vel[0], st.vel[1], st.vel[2], st.flux, rho, bv, par);

    const double u_ref = bv.maxInletSpeed > 0.0
                             ? bv.maxInletSpeed
                             : std::max(vec3::norm(options.velocity), 1e-6);
    double boundary_area = 0.0;
    for (std::uint64_t f = 0; f < nf; ++f) {
        if (mesh.face_neighbour[f] < 0) boundary_area += vec3::norm(mesh.face_area[f]);
    }
    boundary_area = std::max(boundary_area, 1e-30);
    const double base_ref = rho * u_ref * boundary_area;
    const double cont_ref =
        std::isnan(bv.inflowMassRate) ? base_ref : std::max(base_ref, bv.inflowMassRate);

    // The pressure gradient reads the outlet pressure from bv.facePressure, and the pressure
    // correction's gradient holds it at zero there (empty face values).
    st.vel_flag.assign(nf, 0);
    st.p_flag.assign(nf, 0);
    for (std::uint64_t f = 0; f < nf; ++f) {
        if (mesh.face_neighbour[f] >= 0) continue;
        const FaceKind kind = mesh.face_kind[f];
        if (kind == FaceKind::inlet || kind == FaceKind::wall || kind == FaceKind::symmetry) {
            st.vel_flag[f] = 1;
        } else if (kind == FaceKind::outlet) {
            st.p_flag[f] = 1;
        }
    }
    const double momentum_tol =
        std::isnan(options.tol) ? 1e-10 : std::max(std::min(0.05 * options.tol, 1e-10), 1e-14);

    Simple3dResult out;
    lap.book(&Simple3dTimings::setup);
    const MomentumFactors dfac{st.dfac[0], st.dfac[1], st.dfac[2]};
    const std::array<std::span<const double>, 3> vel_view{st.vel[0], st.vel[1], st.vel[2]};
    const std::array<std::span<const double>, 3> face_vel{bv.faceVelocity[0], bv.faceVelocity[1], bv.faceVelocity[2]};
    const std::array<std::span<Vec3>, 3> grad_vel{st.grad_vel[0], st.grad_vel[1], st.grad_vel[2]};
    const std::array<std::span<const Vec3>, 3> grad_vel_view{st.grad_vel[0], st.grad_vel[1], st.grad_vel[2]};
    const std::array<std::span<double>, 3> psi{st.psi[0], st.psi[1], st.psi[2]};

    for (std::int32_t k = 1; k <= options.maxIter; ++k) {
        if (job_superseded()) break;
        out.iters = k;

        MomentumInputs in;
        in.mesh = &mesh;
        in.velocity = vel_view;
        in.grad_p = st.grad_p;
        in.flux = st.flux;
        in.mu = options.mu;
        in.secondOrder = options.secondOrder;
        in.barthJespersen = options.barthJespersen;
        in.pattern = &st.pattern;
        in.cf = &st.cf;
        in.parallel = par;
        in.slots = st.slots;
        // The limiters need the gradient of their own cell only, so each block of cells is
        // limited while its gradients and its neighbours' values are still in cache; their
        // smoothing constants come from the velocity alone and are taken first.
        const std::array<double, 3> eps2 =
            options.secondOrder ? momentum_limiter_constants(in, face_vel) : std::array<double, 3>{};
        parallel_for_if(par, nc, min_cells(), [&](std::uint64_t first, std::uint64_t end) {
            for_cell_runs(first, end, [&](std::uint64_t start, std::uint64_t stop) {
                lsq_gradient3_and_1_cells(mesh, vel_view, st.vel_flag, face_vel, grad_vel, st.p, st.p_flag,
                                          bv.facePressure, st.grad_p, st.cf, start, stop);
                if (options.secondOrder) momentum_limiters_cells(in, grad_vel_view, face_vel, eps2, psi, start, stop);
            });
        });
        lap.book(&Simple3dTimings::gradients);

        std::array<double, 3> res{};
        bool cancelled = false;
        for (int c = 0; c < 3 && !cancelled; ++c) {
            in.component = c;
            in.grad_phi = st.grad_vel[c];
            in.face_phi = bv.faceVelocity[c];
            if (options.secondOrder) in.limiter = st.psi[c];
            // Nothing between two components' assemblies changes the fluxes or offDiag.
            in.keepOffDiag = c > 0;
            // The factor of c needs only its relaxed diagonal, so it is taken now, before the
            // next component's assembly reuses the system arrays; nothing reads it before the
            // face fluxes.
            res[c] = assemble_relax_momentum(in, st.offDiag, st.diag, st.rhs, st.face_scratch, u_ref, options.alphaU,
                                             st.dfac[c], st.sums);
            lap.book(&Simple3dTimings::assembly);
            if (!solve_bicgstab(st.pattern, st.diag, st.offDiag, st.rhs, st.vel[c], st.ws,
                                momentum_tol, par)) {
                if (job_superseded()) {
                    cancelled = true;
                    break;
                }
                gauss_seidel_sweeps(st.pattern, st.diag, st.offDiag, st.rhs, st.vel[c]);
            }
            lap.book(&Simple3dTimings::krylov);
        }
        if (cancelled) break;

        if (job_superseded()) break;
        lap.book(&Simple3dTimings::other);

        face_fluxes(FaceFluxesContext{&mesh, st.vel[0], st.vel[1], st.vel[2], st.p, st.grad_p, dfac,
                                      st.flux, rho, &bv, st.weight, st.face_scratch},
                    par);
        lap.book(&Simple3dTimings::fluxes);
        const double cont = continuity_and_pressure_correction(
            PressureCorrectionContext{&mesh, dfac, rho, &st.pattern, &st.cf, st.offDiag, st.diag, st.slots, st.weight,
                                      {}, st.rhs, st.face_scratch},
            st.flux, cont_ref, bv.hasOutlet, st.p_corr, st.sums, par);
        lap.book(&Simple3dTimings::assembly);
        if (!solve_pcg(st.pattern, st.diag, st.offDiag, st.rhs, st.p_corr, st.ws, par)) {
            if (job_superseded()) break;
            gauss_seidel_sweeps(st.pattern, st.diag, st.offDiag, st.rhs, st.p_corr);
        }
        lap.book(&Simple3dTimings::krylov);
        // Nothing before this reads p after the pressure solve, so its correction joins the
        // velocity correction's pass, and so does the flux correction of the faces that the
        // pass's cells own. The correction's gradient is used where it is made, a block of
        // cells at a time, and never stored whole.
        const CorrectFluxesContext flux_corr{&mesh, st.p_corr, dfac, st.flux, rho, st.weight, st.face_scratch};
        parallel_for_if(par, nc, min_cells(), [&](std::uint64_t first, std::uint64_t end) {
            std::array<Vec3, kCellRun> grad_pc;
            for_cell_runs(first, end, [&](std::uint64_t start, std::uint64_t stop) {
                lsq_gradient_cells(mesh, st.p_corr, st.p_flag, {}, grad_pc, st.cf, start, stop);
                correct_owned_fluxes(flux_corr, st.cf, start, stop);
                for (std::uint64_t i = start; i < stop; ++i) {
                    const Vec3& g = grad_pc[i - start];
                    st.p[i] += options.alphaP * st.p_corr[i];
                    st.vel[0][i] -= st.dfac[0][i] * g[0];
                    st.vel[1][i] -= st.dfac[1][i] * g[1];
                    st.vel[2][i] -= st.dfac[2][i] * g[2];
                }
            });
        });
        lap.book(&Simple3dTimings::gradients);
        if (!bv.hasOutlet && nc > 0) {
            const double p0 = st.p[0];
            elementwise(nc, par, [&](std::uint64_t first, std::uint64_t end) {
                for (std::uint64_t i = first; i < end; ++i) st.p[i] -= p0;
            });
        }

        ResidualEntry3d entry;
        entry.cont = cont;
        entry.u = res[0];
        entry.v = res[1];
        entry.w = res[2];
        entry.iter = k;
        out.history.push_back(entry);

        const double sum = cont + res[0] + res[1] + res[2];
        if (std::fabs(res[0]) > 1e6 || std::fabs(res[1]) > 1e6 || std::fabs(res[2]) > 1e6 ||
            !std::isfinite(sum)) {
            out.diverged = true;
            break;
        }
        if (!progress.report(k, cont, res[0], res[1], res[2])) {
            out.stopped = true;
            break;
        }
        if (job_superseded()) break;
        const double tol = options.tol;
        if (k >= 6 && cont < tol && res[0] < tol && res[1] < tol && res[2] < tol) {
            out.converged = true;
            break;
        }
    }
    if (options.maxIter < 1) out.iters = 0;
    fill_result(out, st);
    return out;
}

}  // namespace varnok
