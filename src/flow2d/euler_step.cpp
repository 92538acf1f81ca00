#include "flow2d/euler_step.hpp"

#include <algorithm>
#include <cmath>

namespace varnok {

ConsState conservative(const PrimState& w, double gamma) {
    return {w.rho, w.rho * w.u, w.rho * w.v, w.p / (gamma - 1.0) + 0.5 * w.rho * (w.u * w.u + w.v * w.v)};
}

CellUpdate update_cell(const ConsState& q, const ConsState& residual, double spectral_sum, double cfl,
                       bool implicit, const UpdateLimits& limits) {
    const double g = limits.gamma;
    double s = spectral_sum;
    if (!(s > 1e-20)) s = 1e-20;
    const double d = implicit ? s / cfl + 0.5 * s : s / cfl;
    CellUpdate out;
    double t = 1.0;
    for (int trial = 0; trial < 6; ++trial, t *= 0.5) {
        const ConsState n{q.rho - t * residual.rho / d, q.mx - t * residual.mx / d, q.my - t * residual.my / d,
                          q.e - t * residual.e / d};
        const double p = (g - 1.0) * (n.e - 0.5 * (n.mx * n.mx + n.my * n.my) / n.rho);
        if (n.rho > limits.rho_floor && p > limits.p_floor && std::isfinite(p)) {
            out.q = n;
            out.w = {n.rho, n.mx / n.rho, n.my / n.rho, p};
            out.outcome = CellOutcome::Accepted;
            break;
        }
    }
    if (out.outcome == CellOutcome::Rejected) return out;
    const ConsState& n = out.q;
    if (n.mx * n.mx + n.my * n.my > 25.0 * g * out.w.p * n.rho) {
        const PrimState& ref = limits.reference;
        out.w = {0.5 * n.rho + 0.5 * ref.rho, 0.5 * out.w.u + 0.5 * ref.u, 0.5 * out.w.v + 0.5 * ref.v,
                 0.5 * out.w.p + 0.5 * ref.p};
        out.q = conservative(out.w, g);
        // The stored velocity comes from the rebuilt momentum, like every other cell's.
        out.w.u = out.q.mx / out.q.rho;
        out.w.v = out.q.my / out.q.rho;
        out.outcome = CellOutcome::MachLimited;
    }
    return out;
}

double outlet_ramp_weight(int k) {
    if (k < 700) return 0.0;
    if (k <= 1099) return (k - 700) / 400.0;
    return 1.0;
}

void control_cfl(CflControl& c, double cont, std::size_t rejected, std::size_t mach_limited, double r0,
                 double cfl_init) {
    if (mach_limited > 0) {
        c.cfl = std::max(0.5 * c.cfl, 0.15);
        c.cfl_max = std::min({c.cfl_max, 0.5, c.cfl});
        c.mach_hold = true;
    } else {
        if (c.mach_hold && r0 != 0.0 && cont < 0.01 * r0) c.mach_hold = false;
        if (rejected > 0 || cont > 3.0 * c.prev_cont) {
            c.cfl = std::max(0.5 * c.cfl, 0.2);
        } else if (cont < c.prev_cont) {
            if (!c.mach_hold && cfl_init > c.cfl_max) c.cfl_max = std::min(1.02 * c.cfl_max, cfl_init);
            c.cfl = std::min(1.1 * c.cfl, c.mach_hold ? 0.5 : c.cfl_max);
        }
    }
    c.prev_cont = cont;
}

}  // namespace varnok
