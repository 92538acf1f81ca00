#include "incompressible3d/pressure3d.hpp"

#include <algorithm>
#include <cmath>

#include "service/foundation/blocked.hpp"
#include "service/foundation/pool.hpp"

namespace varnok {

namespace {

constexpr std::uint64_t kMinParallel = 8192;

std::uint64_t min_cells() { return pool_min(kMinParallel, kCellsPerShare); }
std::uint64_t min_faces() { return pool_min(kMinParallel, kFacesPerShare); }

// Interpolated momentum factor of interior face f, seen along its area vector.
inline double face_factor_of(const Mesh3d& mesh, const MomentumFactors& d, std::uint64_t f,
                          std::uint64_t o, std::uint64_t n, double m) {
    const Vec3& s = mesh.face_area[f];
    const double d_o = rhie_chow_coefficient(d.du, d.dv, d.dw, o, s);
    const double d_n = rhie_chow_coefficient(d.du, d.dv, d.dw, n, s);
    return (1.0 - m) * d_o + m * d_n;
}

// The stored weight of interior face f when there is one.
inline double weight_of(const Mesh3d& mesh, std::span<const double> weight, std::uint64_t f) {
    return weight.empty() ? face_weight(mesh, f) : weight[f];
}

// The factor of interior face f, read from the flux pass's when it kept them.
inline double interior_factor(const Mesh3d& mesh, const MomentumFactors& d, std::span<const double> weight,
                              std::span<const double> face_factor, std::uint64_t f, std::uint64_t o, std::uint64_t n) {
    if (!face_factor.empty()) return face_factor[f];
    return face_factor_of(mesh, d, f, o, n, weight_of(mesh, weight, f));
}

// The owner's factor of outlet face f, likewise.
inline double outlet_factor(const Mesh3d& mesh, const MomentumFactors& d, std::span<const double> face_factor,
                            std::uint64_t f, std::uint64_t o) {
    if (!face_factor.empty()) return face_factor[f];
    return rhie_chow_coefficient(d.du, d.dv, d.dw, o, mesh.face_area[f]);
}

}  // namespace

std::vector<double> face_weights(const Mesh3d& mesh) {
    std::vector<double> w(mesh.n_faces, 0.0);
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        if (mesh.face_neighbour[f] >= 0) w[f] = face_weight(mesh, f);
    }
    return w;
}

double face_weight(const Mesh3d& mesh, std::uint64_t f) {
    const Vec3& xo = mesh.cell_centre[static_cast<std::uint64_t>(mesh.face_owner[f])];
    const Vec3& xn = mesh.cell_centre[static_cast<std::uint64_t>(mesh.face_neighbour[f])];
    const Vec3 d = vec3::sub(xn, xo);
    const double dd = vec3::dot(d, d);
    if (!(dd > 0.0)) return 0.5;
    const double m = vec3::dot(d, vec3::sub(mesh.face_centre[f], xo)) / dd;
    if (std::isnan(m)) return m;
    return std::clamp(m, 0.0, 1.0);
}

double rhie_chow_coefficient(std::span<const double> du, std::span<const double> dv,
                             std::span<const double> dw, std::uint64_t cell, const Vec3& s) {
    const double ss = vec3::dot(s, s);
    if (ss <= 1e-30) return (du[cell] + dv[cell] + dw[cell]) / 3.0;
    return (du[cell] * s[0] * s[0] + dv[cell] * s[1] * s[1] + dw[cell] * s[2] * s[2]) / ss;
}

void face_fluxes_task(const FaceFluxesContext& ctx, std::uint64_t first, std::uint64_t end) {
    const Mesh3d& mesh = *ctx.mesh;
    const BoundaryValues3d& bv = *ctx.bv;
    for (std::uint64_t f = first; f < end; ++f) {
        const Vec3& s = mesh.face_area[f];
        const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
        const std::int32_t nb = mesh.face_neighbour[f];
        const Vec3 u_o{ctx.u[o], ctx.v[o], ctx.w[o]};
        if (nb >= 0) {
            const auto n = static_cast<std::uint64_t>(nb);
            const double m = weight_of(mesh, ctx.weight, f);
            const double d_f = face_factor_of(mesh, ctx.d, f, o, n, m);
            if (!ctx.face_factor.empty()) ctx.face_factor[f] = d_f;
            const Vec3 u_n{ctx.u[n], ctx.v[n], ctx.w[n]};
            const Vec3 u_bar = vec3::add(vec3::scale(u_o, 1.0 - m), vec3::scale(u_n, m));
            const Vec3 g_bar =
                vec3::add(vec3::scale(ctx.grad_p[o], 1.0 - m), vec3::scale(ctx.grad_p[n], m));
            const double bracket = mesh.face_coef[f] * (ctx.p[n] - ctx.p[o]) +
                                   vec3::dot(g_bar, mesh.face_nonorth[f]) - vec3::dot(g_bar, s);
            ctx.flux[f] = ctx.rho * (vec3::dot(u_bar, s) - d_f * bracket);
            continue;
        }
        switch (mesh.face_kind[f]) {
            case FaceKind::inlet:
            case FaceKind::wall: {
                const Vec3 ub{bv.faceVelocity[0][f], bv.faceVelocity[1][f], bv.faceVelocity[2][f]};
                ctx.flux[f] = ctx.rho * vec3::dot(ub, s);
                break;
            }
            case FaceKind::outlet: {
                const double d_o = rhie_chow_coefficient(ctx.d.du, ctx.d.dv, ctx.d.dw, o, s);
                if (!ctx.face_factor.empty()) ctx.face_factor[f] = d_o;
                const double bracket = mesh.face_coef[f] * (bv.facePressure[f] - ctx.p[o]) -
                                       vec3::dot(ctx.grad_p[o], s);
                ctx.flux[f] = ctx.rho * (vec3::dot(u_o, s) - d_o * bracket);
                break;
            }
            case FaceKind::symmetry:
                ctx.flux[f] = 0.0;
                break;
            case FaceKind::interior:
            case FaceKind::far_field:
                break;
        }
    }
}

void face_fluxes(const FaceFluxesContext& ctx, bool parallel) {
    parallel_for_if(parallel, ctx.mesh->n_faces, min_faces(),
                    [&ctx](std::uint64_t first, std::uint64_t end) { face_fluxes_task(ctx, first, end); });
}

void pressure_correction_task(const PressureCorrectionContext& ctx, std::uint64_t first,
                              std::uint64_t end) {
    const Mesh3d& mesh = *ctx.mesh;
    const CellFaces& cf = *ctx.cf;
    const CsrPattern& pattern = *ctx.pattern;
    for (std::uint64_t cell = first; cell < end; ++cell) {
        for (std::uint64_t e = pattern.rowStart[cell]; e < pattern.rowStart[cell + 1]; ++e) ctx.offDiag[e] = 0.0;
        double diag = 0.0;
        for (std::uint64_t k = cf.offsets[cell]; k < cf.offsets[cell + 1]; ++k) {
            const std::uint64_t f = cf.faces[k];
            const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
            const std::int32_t nb = mesh.face_neighbour[f];
            if (nb >= 0) {
                const auto n = static_cast<std::uint64_t>(nb);
                const double a =
                    interior_factor(mesh, ctx.d, ctx.weight, ctx.face_factor, f, o, n) * ctx.rho * mesh.face_coef[f];
                if (!(a > 0.0)) continue;
                diag += a;
                const std::uint64_t other = cell == o ? n : o;
                const std::uint64_t e = face_entry(pattern, ctx.slots, cell, k, other);
                if (e != UINT64_MAX) ctx.offDiag[e] += a;
            } else if (mesh.face_kind[f] == FaceKind::outlet) {
                // The owner of a boundary face is the row's cell.
                const double a = ctx.rho * outlet_factor(mesh, ctx.d, ctx.face_factor, f, cell) * mesh.face_coef[f];
                if (a > 0.0) diag += a;
            }
        }
        ctx.diag[cell] = diag;
        ctx.rhs[cell] = -ctx.imbalance[cell];
    }
}

void pressure_correction_matrix(const PressureCorrectionContext& ctx, bool hasOutlet, bool parallel) {
    const std::uint64_t nc = ctx.mesh->n_cells;
    // Every row writes its own diagonal, right side and pattern entries.
    parallel_for_if(parallel, nc, min_cells(), [&ctx](std::uint64_t first, std::uint64_t end) {
        pressure_correction_task(ctx, first, end);
    });
    pin_pressure_correction(ctx, hasOutlet);
}

void pin_pressure_correction(const PressureCorrectionContext& ctx, bool hasOutlet) {
    if (hasOutlet || ctx.mesh->n_cells == 0) return;
    const CsrPattern& pattern = *ctx.pattern;
    for (std::uint64_t e = pattern.rowStart[0]; e < pattern.rowStart[1]; ++e) ctx.offDiag[e] = 0.0;
    ctx.diag[0] = 1.0;
    ctx.rhs[0] = 0.0;
}

namespace {

// Face f of owner o after the pressure correction.
inline void correct_flux(const CorrectFluxesContext& ctx, std::uint64_t f, std::uint64_t o) {
    const Mesh3d& mesh = *ctx.mesh;
    const std::int32_t nb = mesh.face_neighbour[f];
    if (nb >= 0) {
        const auto n = static_cast<std::uint64_t>(nb);
        const double a =
            interior_factor(mesh, ctx.d, ctx.weight, ctx.face_factor, f, o, n) * ctx.rho * mesh.face_coef[f];
        ctx.flux[f] -= (ctx.p_corr[n] - ctx.p_corr[o]) * a;
    } else if (mesh.face_kind[f] == FaceKind::outlet) {
        const double d_o = outlet_factor(mesh, ctx.d, ctx.face_factor, f, o);
        ctx.flux[f] += ctx.rho * d_o * mesh.face_coef[f] * ctx.p_corr[o];
    }
}

}  // namespace

void correct_fluxes_task(const CorrectFluxesContext& ctx, std::uint64_t first, std::uint64_t end) {
    const Mesh3d& mesh = *ctx.mesh;
    for (std::uint64_t f = first; f < end; ++f) correct_flux(ctx, f, static_cast<std::uint64_t>(mesh.face_owner[f]));
}

void correct_owned_fluxes(const CorrectFluxesContext& ctx, const CellFaces& cf, std::uint64_t first,
                          std::uint64_t end) {
    const Mesh3d& mesh = *ctx.mesh;
    for (std::uint64_t c = first; c < end; ++c) {
        for (std::uint64_t k = cf.offsets[c]; k < cf.offsets[c + 1]; ++k) {
            const std::uint64_t f = cf.faces[k];
            if (static_cast<std::uint64_t>(mesh.face_owner[f]) == c) correct_flux(ctx, f, c);
        }
    }
}

void correct_fluxes(const CorrectFluxesContext& ctx, bool parallel) {
    parallel_for_if(parallel, ctx.mesh->n_faces, min_faces(),
                    [&ctx](std::uint64_t first, std::uint64_t end) { correct_fluxes_task(ctx, first, end); });
}

}  // namespace varnok
