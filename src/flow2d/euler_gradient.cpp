#include "flow2d/euler_gradient.hpp"

#include <algorithm>
#include <cmath>

namespace varnok {
namespace {

bool has_ghost(EulerBcKind k) {
    return k == EulerBcKind::FarField || k == EulerBcKind::Inlet || k == EulerBcKind::Outlet;
}

}  // namespace

void green_gauss_gradient_2d(const Mesh2d& mesh, std::span<const EulerBcKind> kind,
                             std::span<const double> nx, std::span<const double> ny,
                             std::span<const double> face_area, std::span<const double> phi,
                             std::span<const double> ghost, std::span<double> gx,
                             std::span<double> gy) {
    std::fill(gx.begin(), gx.end(), 0.0);
    std::fill(gy.begin(), gy.end(), 0.0);
    const bool ghosts = !ghost.empty();
    for (std::size_t f = 0; f < mesh.nFaces; ++f) {
        const auto o = static_cast<std::size_t>(mesh.owner[f]);
        const std::int32_t n = mesh.neigh[f];
        double phi_f;
        if (n >= 0) {
            phi_f = 0.5 * (phi[o] + phi[static_cast<std::size_t>(n)]);
        } else if (ghosts && has_ghost(kind[f])) {
            phi_f = ghost[f];
        } else {
            phi_f = phi[o];
        }
        const double ax = phi_f * nx[f] * face_area[f];
        const double ay = phi_f * ny[f] * face_area[f];
        gx[o] += ax;
        gy[o] += ay;
        if (n >= 0) {
            gx[static_cast<std::size_t>(n)] -= ax;
            gy[static_cast<std::size_t>(n)] -= ay;
        }
    }
    for (std::size_t c = 0; c < mesh.nCells; ++c) {
        gx[c] /= mesh.vol[c];
        gy[c] /= mesh.vol[c];
    }
}

void build_limiter_bounds(const Mesh2d& mesh, std::span<const EulerBcKind> kind, CellVars state,
                          CellVars ghost, LimiterBounds& bounds) {
    for (int k = 0; k < kVars; ++k) {
        std::copy(state[k].begin(), state[k].end(), bounds.lo[k].begin());
        std::copy(state[k].begin(), state[k].end(), bounds.hi[k].begin());
    }
    // Strict comparisons keep a NaN out of the bounds.
    auto widen = [&](int k, std::size_t c, double value) {
        if (value < bounds.lo[k][c]) bounds.lo[k][c] = value;
        if (value > bounds.hi[k][c]) bounds.hi[k][c] = value;
    };
    for (std::size_t f = 0; f < mesh.nFaces; ++f) {
        const auto o = static_cast<std::size_t>(mesh.owner[f]);
        const std::int32_t n = mesh.neigh[f];
        if (n >= 0) {
            const auto nn = static_cast<std::size_t>(n);
            for (int k = 0; k < kVars; ++k) {
                widen(k, o, state[k][nn]);
                widen(k, nn, state[k][o]);
            }
        } else if (has_ghost(kind[f])) {
            for (int k = 0; k < kVars; ++k) widen(k, o, ghost[k][f]);
        }
    }
}

namespace {

// One variable's limited ratio for the change d2 from the centre to a face, d1 the room left
// to the bound on that side. Written as selects rather than branches: the signs of d1 and d2
// change from face to face and would defeat branch prediction.
template <bool BarthJespersen>
inline double limiter_ratio(double d1, double d2, double eps2) {
    double psi;
    if constexpr (BarthJespersen) {
        psi = d1 / d2;
    } else {
        psi = (2.0 * d2 * d2 * d1 + (d1 * d1 + eps2) * d2) / ((d1 * d2 + 2.0 * d2 * d2 + d1 * d1 + eps2) * d2);
    }
    psi = std::abs(d2) < 1e-16 ? 1.0 : psi;
    psi = psi > 0.0 ? psi : 0.0;  // NaN included
    return psi > 1.0 ? 1.0 : psi;
}

// The pass's arrays as plain pointers, so the face loop keeps them in registers.
struct LimiterArrays {
    const double* cx;
    const double* cy;
    const double* phi[kVars];
    const double* gx[kVars];
    const double* gy[kVars];
    const double* lo[kVars];
    const double* hi[kVars];
    double* psi[kVars];
    double eps2[kVars];
    bool barth_jespersen;

    explicit LimiterArrays(const LimiterPass& pass)
        : cx(pass.mesh->cx.data()), cy(pass.mesh->cy.data()),
          barth_jespersen(pass.kind == LimiterKind::BarthJespersen) {
        for (int k = 0; k < kVars; ++k) {
            phi[k] = pass.state[k].data();
            gx[k] = pass.gx[k].data();
            gy[k] = pass.gy[k].data();
            lo[k] = pass.bounds->lo[k].data();
            hi[k] = pass.bounds->hi[k].data();
            psi[k] = pass.psi[k].data();
            eps2[k] = pass.eps2[k];
        }
    }

    template <bool BarthJespersen>
    void update(std::size_t c, double fx, double fy) const {
        const double dx = fx - cx[c];
        const double dy = fy - cy[c];
        for (int k = 0; k < kVars; ++k) {
            const double d2 = gx[k][c] * dx + gy[k][c] * dy;
            const double d1 = (d2 >= 0.0 ? hi[k][c] : lo[k][c]) - phi[k][c];
            const double r = limiter_ratio<BarthJespersen>(d1, d2, eps2[k]);
            double& slot = psi[k][c];
            slot = r < slot ? r : slot;
        }
    }

    void update(std::size_t c, double fx, double fy) const {
        if (barth_jespersen) {
            update<true>(c, fx, fy);
        } else {
            update<false>(c, fx, fy);
        }
    }

    template <bool BarthJespersen>
    void face_pass(const Mesh2d& mesh) const {
        const std::int32_t* owner = mesh.owner.data();
        const std::int32_t* neigh = mesh.neigh.data();
        const double* fxs = mesh.fx.data();
        const double* fys = mesh.fy.data();
        for (std::size_t f = 0; f < mesh.nFaces; ++f) {
            update<BarthJespersen>(static_cast<std::size_t>(owner[f]), fxs[f], fys[f]);
            if (neigh[f] >= 0) update<BarthJespersen>(static_cast<std::size_t>(neigh[f]), fxs[f], fys[f]);
        }
    }
};

}  // namespace

void limiter_face_update_2d(std::size_t c, double fx, double fy, const LimiterPass& pass) {
    LimiterArrays(pass).update(c, fx, fy);
}

void limit_gradients_2d(const Mesh2d& mesh, CellVars state, CellVars gx, CellVars gy,
                        const LimiterBounds& bounds, CellVarsOut psi, LimiterKind kind) {
    const std::size_t nc = mesh.nCells;
    if (nc == 0) return;
    LimiterPass pass{&mesh, state, gx, gy, &bounds, psi, kind, {}};
    // Density and pressure ranges get a relative floor, velocities an absolute one of 1 m/s.
    const double vk = 0.2 * 0.2;
    for (int k = 0; k < kVars; ++k) {
        double mn = state[k][0];
        double mx = state[k][0];
        for (std::size_t c = 1; c < nc; ++c) {
            mn = std::min(mn, state[k][c]);
            mx = std::max(mx, state[k][c]);
        }
        const bool velocity = k == 1 || k == 2;
        const double range = velocity ? std::max(mx - mn, 1.0) : std::max(mx - mn, 1e-8 * std::abs(mx));
        pass.eps2[k] = vk * range * range;
    }
    for (int k = 0; k < kVars; ++k) std::fill(psi[k].begin(), psi[k].end(), 1.0);
    const LimiterArrays arrays(pass);
    if (arrays.barth_jespersen) {
        arrays.face_pass<true>(mesh);
    } else {
        arrays.face_pass<false>(mesh);
    }
}

}  // namespace varnok
