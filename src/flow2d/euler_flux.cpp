#include "flow2d/euler_flux.hpp"

#include <algorithm>
#include <cmath>

namespace varnok {

double sound_speed(const PrimState& w, double gamma) { return std::sqrt(gamma * w.p / w.rho); }

double total_enthalpy(const PrimState& w, double gamma) {
    return w.p / ((gamma - 1.0) * w.rho) + 0.5 * (w.u * w.u + w.v * w.v) + w.p / w.rho;
}

InviscidFlux physical_flux(const PrimState& w, double nx, double ny, double gamma) {
    const double un = w.u * nx + w.v * ny;
    const double m = w.rho * un;
    return {m, m * w.u + w.p * nx, m * w.v + w.p * ny, m * total_enthalpy(w, gamma)};
}

double entropy_fixed_speed(double lambda, double delta) {
    const double a = std::abs(lambda);
    if (a >= delta) return a;
    return 0.5 * (lambda * lambda / delta + delta);
}

InviscidFlux roe_flux(const PrimState& l, const PrimState& r, double nx, double ny, double gamma,
                      double entropy_fix) {
    const double wl = std::sqrt(l.rho);
    const double wr = std::sqrt(r.rho);
    const double ws = wl + wr;
    const double hl = total_enthalpy(l, gamma);
    const double hr = total_enthalpy(r, gamma);
    const double ut = (wl * l.u + wr * r.u) / ws;
    const double vt = (wl * l.v + wr * r.v) / ws;
    const double ht = (wl * hl + wr * hr) / ws;
    const double rhot = wl * wr;
    const double q2 = ut * ut + vt * vt;
    const double c2 = std::max((gamma - 1.0) * (ht - 0.5 * q2), 1e-16);
    const double c = std::sqrt(c2);
    const double unt = ut * nx + vt * ny;
    const double utt = vt * nx - ut * ny;

    const double drho = r.rho - l.rho;
    const double dp = r.p - l.p;
    const double dun = (r.u * nx + r.v * ny) - (l.u * nx + l.v * ny);
    const double dut = (r.v - l.v) * nx - (r.u - l.u) * ny;

    const double a1 = (dp - rhot * c * dun) / (2.0 * c2);
    const double a2 = drho - dp / c2;
    const double a3 = (dp + rhot * c * dun) / (2.0 * c2);
    const double shear = rhot * dut;

    const double delta = entropy_fix * std::max(c, 1e-8);
    const double l1 = entropy_fixed_speed(unt - c, delta);
    const double l2 = entropy_fixed_speed(unt, delta);
    const double l3 = entropy_fixed_speed(unt + c, delta);

    const double d_mass = l1 * a1 + l2 * a2 + l3 * a3;
    const double d_mx = l1 * a1 * (ut - c * nx) + l2 * (a2 * ut + shear * -ny) + l3 * a3 * (ut + c * nx);
    const double d_my = l1 * a1 * (vt - c * ny) + l2 * (a2 * vt + shear * nx) + l3 * a3 * (vt + c * ny);
    const double d_e = l1 * a1 * (ht - unt * c) + l2 * (a2 * 0.5 * q2 + shear * utt) + l3 * a3 * (ht + unt * c);

    const InviscidFlux fl = physical_flux(l, nx, ny, gamma);
    const InviscidFlux fr = physical_flux(r, nx, ny, gamma);
    return {0.5 * (fl.mass + fr.mass) - 0.5 * d_mass, 0.5 * (fl.mom_x + fr.mom_x) - 0.5 * d_mx,
            0.5 * (fl.mom_y + fr.mom_y) - 0.5 * d_my, 0.5 * (fl.energy + fr.energy) - 0.5 * d_e};
}

InviscidFlux ausm_flux(const PrimState& l, const PrimState& r, double nx, double ny, double gamma) {
    const double cl = sound_speed(l, gamma);
    const double cr = sound_speed(r, gamma);
    const double ch = std::max(0.5 * (cl + cr), 1e-8);
    const double ml = (l.u * nx + l.v * ny) / ch;
    const double mr = (r.u * nx + r.v * ny) / ch;

    double m_plus;
    double p_plus;
    if (std::abs(ml) < 1.0) {
        m_plus = 0.25 * (ml + 1.0) * (ml + 1.0);
        p_plus = 0.25 * (ml + 1.0) * (ml + 1.0) * (2.0 - ml);
    } else {
        m_plus = 0.5 * (ml + std::abs(ml));
        p_plus = ml >= 0.0 ? 1.0 : 0.0;
    }
    double m_minus;
    double p_minus;
    if (std::abs(mr) < 1.0) {
        m_minus = -0.25 * (mr - 1.0) * (mr - 1.0);
        p_minus = 0.25 * (mr - 1.0) * (mr - 1.0) * (2.0 + mr);
    } else {
        m_minus = 0.5 * (mr - std::abs(mr));
        p_minus = mr < 0.0 ? 1.0 : 0.0;
    }

    const double mh = m_plus + m_minus;
    const PrimState& up = mh >= 0.0 ? l : r;
    const double mdot = ch * mh * up.rho;
    const double ph = p_plus * l.p + p_minus * r.p;
    return {mdot, mdot * up.u + ph * nx, mdot * up.v + ph * ny, mdot * total_enthalpy(up, gamma)};
}

}  // namespace varnok
