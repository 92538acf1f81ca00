// Inviscid fluxes of the density-based 2D solver as pure functions of two primitive states
// and a unit normal: Roe's approximate Riemann solver with Harten's entropy fix, and the
// Liou-Steffen AUSM splitting. They know nothing of meshes or threads.
#pragma once

namespace varnok {

// Primitive state: density, velocity, absolute pressure.
struct PrimState {
    double rho = 0.0;
    double u = 0.0;
    double v = 0.0;
    double p = 0.0;
};

// Flux per unit face length through a face of unit normal n.
struct InviscidFlux {
    double mass = 0.0;
    double mom_x = 0.0;
    double mom_y = 0.0;
    double energy = 0.0;
};

double sound_speed(const PrimState& w, double gamma);
// Total enthalpy per unit mass.
double total_enthalpy(const PrimState& w, double gamma);

// F(W) = (rho un, rho u un + p nx, rho v un + p ny, rho H un).
InviscidFlux physical_flux(const PrimState& w, double nx, double ny, double gamma);

// Harten's smoothed |lambda|: below delta it stays at least delta / 2, so a sonic point never
// loses all its dissipation.
double entropy_fixed_speed(double lambda, double delta);

// entropy_fix is the fraction of the Roe sound speed below which wave speeds are smoothed.
InviscidFlux roe_flux(const PrimState& l, const PrimState& r, double nx, double ny, double gamma,
                      double entropy_fix);

InviscidFlux ausm_flux(const PrimState& l, const PrimState& r, double nx, double ny, double gamma);

}  // namespace varnok
