// The local pseudo-time update of one cell and the CFL control between iterations of the
// density-based 2D solver.
#pragma once

#include <cstddef>

#include "flow2d/euler_flux.hpp"

namespace varnok {

// Conservative state per unit volume: density, momentum, total energy.
struct ConsState {
    double rho = 0.0;
    double mx = 0.0;
    double my = 0.0;
    double e = 0.0;
};

ConsState conservative(const PrimState& w, double gamma);

enum class CellOutcome { Accepted, MachLimited, Rejected };

struct CellUpdate {
    ConsState q;
    PrimState w;
    CellOutcome outcome = CellOutcome::Rejected;
};

struct UpdateLimits {
    double gamma = 1.4;
    double rho_floor = 0.0;
    double p_floor = 0.0;
    PrimState reference;  // the uniform state a too-fast cell is pulled back toward
};

// One cell's step U - t R / D with D = s / cfl (plus s / 2 when implicit), trying t = 1, 1/2,
// ..., 1/32 until density and pressure stay above their floors; a cell faster than five times
// its sound speed is pulled halfway back to the reference state. A rejected cell's q and w are
// meaningless: it keeps its old state.
CellUpdate update_cell(const ConsState& q, const ConsState& residual, double spectral_sum, double cfl,
                       bool implicit, const UpdateLimits& limits);

// Weight of the target back pressure of a nozzle outlet in iteration k: the outlet starts at a
// low pressure so the flow can establish itself, then blends linearly over iterations 700 to
// 1099 to the requested pressure.
double outlet_ramp_weight(int k);

// The explicit formulation's CFL number, carried from iteration to iteration.
struct CflControl {
    double cfl = 0.45;
    double cfl_max = 0.8;
    double prev_cont = 0.0;
    bool mach_hold = false;  // first order, and cfl at most 0.5, after Mach-limited cells
};

// Adjusts the CFL number after an explicit iteration with continuity residual cont; r0 is the
// reference residual (0 until it is taken), cfl_init the requested CFL number.
void control_cfl(CflControl& c, double cont, std::size_t rejected, std::size_t mach_limited, double r0,
                 double cfl_init);

}  // namespace varnok
