#include "flow2d/euler_bc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace varnok {
namespace {

// Unit direction from optional components (absent: +x); a zero vector stays zero.
void unit_direction(const Bc& bc, double& dx, double& dy) {
    const double x = bc.dx.value_or(1.0);
    const double y = bc.dy.value_or(0.0);
    double len = std::sqrt(x * x + y * y);
    if (len == 0.0) len = 1.0;
    dx = x / len;
    dy = y / len;
}

}  // namespace

EulerBoundarySetup2d setup_euler_boundaries_2d(const Mesh2d& mesh, const std::vector<Bc>& bcs,
                                               double gamma, double R, double operating) {
    const std::size_t nf = mesh.nFaces;
    EulerBoundarySetup2d s;
    s.kind.assign(nf, EulerBcKind::Interior);
    for (auto* a : {&s.p_bound, &s.rho_far, &s.u_far, &s.v_far, &s.c_far, &s.p0_in, &s.t0_in,
                    &s.dir_x, &s.dir_y})
        a->assign(nf, 0.0);

    for (std::size_t f = 0; f < nf; ++f) {
        if (mesh.neigh[f] >= 0) continue;
        s.kind[f] = EulerBcKind::Wall;
        if (bcs.empty()) continue;
        const std::int32_t e = mesh.faceEdge[f];
        if (e < 0 || static_cast<std::size_t>(e) >= mesh.edges.size()) continue;
        const std::string& zone = mesh.edges[static_cast<std::size_t>(e)].id;
        const Bc* win = nullptr;
        for (const Bc& bc : bcs)
            if (std::find(bc.edges.begin(), bc.edges.end(), zone) != bc.edges.end()) win = &bc;
        if (win == nullptr) continue;
        const Bc& bc = *win;
        if (bc.type == "pressure-inlet") {
            s.kind[f] = EulerBcKind::Inlet;
            const double p0 = bc.p0.value_or(0.0) + operating;
            s.p0_in[f] = p0 > 0.0 ? p0 : 101325.0;
            s.t0_in[f] = bc.T0.value_or(0.0) > 0.0 ? *bc.T0 : 300.0;
            unit_direction(bc, s.dir_x[f], s.dir_y[f]);
        } else if (bc.type == "pressure-outlet") {
            s.kind[f] = EulerBcKind::Outlet;
            const double pb = bc.p.value_or(0.0) + operating;
            s.p_bound[f] = pb > 1.0 ? pb : 1.0;
        } else if (bc.type == "pressure-far-field") {
            s.kind[f] = EulerBcKind::FarField;
            const double t_inf = bc.T.value_or(0.0) > 0.0 ? *bc.T : 300.0;
            const double m_inf = bc.mach.value_or(0.0) > 0.0 ? *bc.mach : 0.0;
            double dx = 0.0;
            double dy = 0.0;
            unit_direction(bc, dx, dy);
            const double c_inf = std::sqrt(gamma * R * t_inf);
            s.u_far[f] = m_inf * c_inf * dx;
            s.v_far[f] = m_inf * c_inf * dy;
            const double pb = bc.p.value_or(0.0) + operating;
            s.p_bound[f] = pb > 0.0 ? pb : 101325.0;
            s.rho_far[f] = s.p_bound[f] / (R * t_inf);
            s.c_far[f] = c_inf;
        }
    }
    return s;
}

PrimState far_field_ghost(const PrimState& w, double nx, double ny, double fs_u, double fs_v,
                          double rho_far, double p_far, double c_far, double gamma) {
    const double c = std::sqrt(gamma * w.p / w.rho);
    const double un = w.u * nx + w.v * ny;
    const double vn = fs_u * nx + fs_v * ny;
    if (vn <= -c_far) return {rho_far, fs_u, fs_v, p_far};
    if (un >= c) return w;
    const double gm1 = gamma - 1.0;
    if (vn < 0.0) {
        const double rp = un + 2.0 * c / gm1;
        const double rm = vn - 2.0 * c_far / gm1;
        const double unb = 0.5 * (rp + rm);
        const double cb = std::max(gm1 * (rp - rm) / 4.0, 1e-8);
        const double s = p_far / std::pow(rho_far, gamma);
        const double rhob = std::pow(cb * cb / (gamma * s), 1.0 / gm1);
        const double pb = rhob * cb * cb / gamma;
        const double ut = fs_v * nx - fs_u * ny;
        return {rhob, nx * unb - ny * ut, ny * unb + nx * ut, pb};
    }
    const double pb = p_far;
    double rhob = w.rho * std::pow(pb / w.p, 1.0 / gamma);
    if (!(rhob > 0.0)) rhob = w.rho;
    const double cb = std::sqrt(gamma * pb / rhob);
    const double unb = un + 2.0 * (c - cb) / gm1;
    const double ut = w.v * nx - w.u * ny;
    return {rhob, nx * unb - ny * ut, ny * unb + nx * ut, pb};
}

PrimState inlet_ghost(const PrimState& w, double nx, double ny, double p0, double t0, double dir_x,
                      double dir_y, double gamma, double R) {
    const double gm1 = gamma - 1.0;
    const double pb = std::max(std::min(0.999 * p0, w.p), 1e-4 * p0);
    double m2 = (2.0 / gm1) * (std::pow(p0 / pb, gm1 / gamma) - 1.0);
    m2 = std::clamp(m2, 0.0, 0.98);
    const double tb = t0 / (1.0 + 0.5 * gm1 * m2);
    const double rhob = pb / (R * tb);
    const double q = std::sqrt(m2) * std::sqrt(gamma * R * tb);
    double dx = dir_x;
    double dy = dir_y;
    if (dx * nx + dy * ny > 0.0) {
        dx = -dx;
        dy = -dy;
    }
    return {rhob, q * dx, q * dy, pb};
}

PrimState outlet_ghost(const PrimState& w, double nx, double ny, double p_b, double gamma) {
    const double c = std::sqrt(gamma * w.p / w.rho);
    const double un = w.u * nx + w.v * ny;
    if (un >= c) return w;
    double rhob = w.rho * std::pow(p_b / std::max(w.p, 1e-6), 1.0 / gamma);
    if (!(std::isfinite(rhob) && rhob > 0.0)) rhob = w.rho;
    return {rhob, w.u, w.v, p_b};
}

void ghost_state_2d(const Mesh2d& mesh, const EulerBoundarySetup2d& setup, double gamma, double R,
                    std::span<const double> rho, std::span<const double> u,
                    std::span<const double> v, std::span<const double> p,
                    std::span<const double> nx, std::span<const double> ny, GhostArrays ghost,
                    const FarFieldVortex* vortex) {
    const std::size_t nf = mesh.nFaces;
    for (std::size_t f = 0; f < nf; ++f) {
        const EulerBcKind kind = setup.kind[f];
        if (kind != EulerBcKind::FarField && kind != EulerBcKind::Inlet && kind != EulerBcKind::Outlet)
            continue;
        const auto o = static_cast<std::size_t>(mesh.owner[f]);
        const PrimState w{rho[o], u[o], v[o], p[o]};
        PrimState g;
        if (kind == EulerBcKind::FarField) {
            double fs_u = setup.u_far[f];
            double fs_v = setup.v_far[f];
            if (vortex != nullptr && vortex->circulation != 0.0) {
                const double ddx = mesh.fx[f] - vortex->x;
                const double ddy = mesh.fy[f] - vortex->y;
                double r2 = ddx * ddx + ddy * ddy;
                if (r2 < 1e-12) r2 = 1e-12;
                const double k = vortex->circulation / (2.0 * std::numbers::pi * r2);
                fs_u -= k * ddy;
                fs_v += k * ddx;
            }
            g = far_field_ghost(w, nx[f], ny[f], fs_u, fs_v, setup.rho_far[f], setup.p_bound[f],
                                setup.c_far[f], gamma);
        } else if (kind == EulerBcKind::Inlet) {
            g = inlet_ghost(w, nx[f], ny[f], setup.p0_in[f], setup.t0_in[f], setup.dir_x[f],
                            setup.dir_y[f], gamma, R);
        } else {
            g = outlet_ghost(w, nx[f], ny[f], setup.p_bound[f], gamma);
        }
        ghost.rho[f] = g.rho;
        ghost.u[f] = g.u;
        ghost.v[f] = g.v;
        ghost.p[f] = g.p;
    }
}

}  // namespace varnok
