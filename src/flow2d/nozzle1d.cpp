#include "flow2d/nozzle1d.hpp"

#include <algorithm>
#include <cmath>

namespace varnok {

double optional_number(const Json& geom, std::string_view key) {
    const Json* v = geom.find(key);
    if (v == nullptr || !v->is_number()) return 0.0;
    return v->as_double();
}

double nozzle_height(const Json& geom, double x) {
    const double ht = optional_number(geom, "ht");
    const double xt = optional_number(geom, "xt");
    const double hin = optional_number(geom, "hin");
    const double he = optional_number(geom, "he");
    const double len = optional_number(geom, "L");
    if (x <= xt) {
        if (!(xt > 0.0)) return ht;
        const double f = (xt - x) / xt;
        return ht + (hin - ht) * f * f;
    }
    if (!(len - xt > 0.0)) return ht;
    const double f = (x - xt) / (len - xt);
    return ht + (he - ht) * f * f;
}

double area_ratio_of_mach(double m, double gamma) {
    const double t = (1.0 + 0.5 * (gamma - 1.0) * m * m) / (0.5 * (gamma + 1.0));
    return (1.0 / m) * std::pow(t, (gamma + 1.0) / (2.0 * (gamma - 1.0)));
}

double mach_from_area_ratio(double area_ratio, double gamma, bool supersonic) {
    if (!(area_ratio > 1.0000001)) return 1.0;
    double m = supersonic ? 1.8 : 0.4;
    const double m0 = supersonic ? 1.0002 : 0.001;
    const double lo = supersonic ? 1.0002 : 0.01;
    const double hi = supersonic ? 8.0 : 0.999;
    for (int it = 0; it < 50; ++it) {
        const double s = std::max(1e-4 * m, 1e-6);
        const double mp = m + s;
        const double mm = std::max(m - s, m0);
        const double d = (area_ratio_of_mach(mp, gamma) - area_ratio_of_mach(mm, gamma)) / (mp - mm);
        if (!std::isfinite(d) || std::abs(d) < 1e-18) return m;
        const double r = area_ratio_of_mach(m, gamma) - area_ratio;
        m = std::clamp(m - r / d, lo, hi);
        if (std::abs(r) < 1e-11) return m;
    }
    return m;
}

std::pair<double, double> shock_exit_pressure_ratio(const Json& geom, double gamma, double as) {
    as = std::max(as, 1.0000002);
    const double m1 = mach_from_area_ratio(as, gamma, true);
    const double m1s = m1 * m1;
    const double gm1 = gamma - 1.0;
    const double gp1 = gamma + 1.0;
    const double pi = std::pow(gp1 * m1s / (gm1 * m1s + 2.0), gamma / gm1) *
                      std::pow(gp1 / (2.0 * gamma * m1s - gm1), 1.0 / gm1);
    const double ae = (optional_number(geom, "he") / optional_number(geom, "ht")) * pi;
    const double me = ae > 1.0000001 ? mach_from_area_ratio(ae, gamma, false) : 0.999;
    return {pi * std::pow(1.0 + 0.5 * gm1 * me * me, -gamma / gm1), pi};
}

namespace {

// Subsonic exit Mach number whose static-to-total pressure ratio is r.
double subsonic_exit_mach(double r, double gamma) {
    if (r >= 1.0) return 0.01;
    const double ex = -gamma / (gamma - 1.0);
    auto g = [&](double m) { return std::pow(1.0 + 0.5 * (gamma - 1.0) * m * m, ex); };
    const double target = std::max(r, 1e-4);
    double m = 0.4;
    for (int it = 0; it < 40; ++it) {
        const double s = std::max(m, 0.05) * 1e-4;
        const double mp = std::min(m + s, 0.999);
        const double mm = std::max(m - s, 0.01);
        const double d = (g(mp) - g(mm)) / (mp - mm);
        if (d == 0.0 || !std::isfinite(d)) break;
        const double q = g(m) - target;
        m = std::clamp(m - q / d, 0.01, 0.999);
        if (std::abs(q) < 1e-12) break;
    }
    return m;
}

}  // namespace

void quasi_1d_initial_state(const Mesh2d& mesh, const Opt& opt, double gamma, double R,
                            double operating, std::span<double> rho, std::span<double> u,
                            std::span<double> v, std::span<double> p) {
    if (!mesh.geom || !mesh.geom->is_object()) return;
    const Json& geom = *mesh.geom;
    const Json* kind = geom.find("kind");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "nozzle") return;
    if (opt.bcs.empty()) return;
    // Without a throat height every area ratio is meaningless: keep the uniform start.
    const double ht = optional_number(geom, "ht");
    if (!(ht > 0.0) || !std::isfinite(ht)) return;

    double t0 = opt.initT.value_or(0.0) > 0.0 ? *opt.initT : 300.0;
    double p0 = 0.0;
    double pb = 0.0;
    for (const Bc& bc : opt.bcs) {
        if (bc.type == "pressure-inlet") {
            p0 = bc.p0.value_or(0.0) + operating;
            if (bc.T0.value_or(0.0) > 0.0) t0 = *bc.T0;
        } else if (bc.type == "pressure-outlet") {
            pb = bc.p.value_or(0.0) + operating;
        }
    }
    if (!(p0 > 0.0 && pb > 0.0)) return;
    const double r = pb / p0;

    const double xt = optional_number(geom, "xt");
    const double len = optional_number(geom, "L");
    const double he = optional_number(geom, "he");
    double ae_at = he / ht;
    if (!(ae_at > 1.002)) ae_at = 1.002;
    const double r_exit = shock_exit_pressure_ratio(geom, gamma, ae_at).first;
    const double r_throat = shock_exit_pressure_ratio(geom, gamma, 1.002).first;

    bool choked = false;
    double xs = 2.0 * len;
    double pi = 1.0;
    if (r <= r_exit) {
        choked = true;
    } else if (r_exit < r && r < r_throat) {
        choked = true;
        double lower = xt;
        double upper = len;
        auto ratio_at = [&](double x) {
            const double a = nozzle_height(geom, x) / ht;
            return a > 1.002 ? a : 1.002;
        };
        for (int it = 0; it < 48; ++it) {
            const double x = 0.5 * (lower + upper);
            const double f = shock_exit_pressure_ratio(geom, gamma, ratio_at(x)).first;
            if (r < f) {
                lower = x;
            } else {
                upper = x;
            }
        }
        xs = 0.5 * (lower + upper);
        pi = shock_exit_pressure_ratio(geom, gamma, ratio_at(xs)).second;
    }

    double a_star = 0.0;
    if (!choked) a_star = he / area_ratio_of_mach(subsonic_exit_mach(r, gamma), gamma);

    const double gm1 = gamma - 1.0;
    for (std::size_t j = 0; j < mesh.nCells; ++j) {
        const double x = mesh.cx[j];
        const double a = nozzle_height(geom, x);
        double m;
        double factor = 1.0;
        if (choked) {
            const double at = a / ht;
            if (x < xs) {
                m = at > 1.0000001 ? mach_from_area_ratio(at, gamma, x >= xt) : 1.0;
            } else {
                double a2 = at * pi;
                if (!(a2 > 1.0000001)) a2 = 1.0000001;
                m = mach_from_area_ratio(a2, gamma, false);
            }
            if (xs < 1.5 * len && x >= xs) factor = pi;
        } else {
            m = mach_from_area_ratio(std::max(a / a_star, 1.0), gamma, false);
        }
        const double d = 1.0 + 0.5 * gm1 * m * m;
        const double t = t0 / d;
        const double pc = factor * p0 * std::pow(d, -gamma / gm1);
        rho[j] = pc / (R * t);
        u[j] = m * std::sqrt(gamma * R * t);
        v[j] = 0.0;
        p[j] = pc;
    }
}

}  // namespace varnok
