// Per-face work of the density-based 2D solver: face states (first order or limited linear
// reconstruction), the inviscid and laminar fluxes of each face, and the serial scatter of the
// face records into cell residuals.
//
// Face records are computed independently (in parallel on large meshes) and added into the
// cells afterwards in face order on one thread, so residuals never depend on the thread count.
#pragma once

#include <cstdint>
#include <span>

#include "flow2d/euler_bc.hpp"
#include "flow2d/euler_gradient.hpp"
#include "flow2d/mesh.hpp"

namespace varnok {

// One face's fluxes, already multiplied by the face length.
struct EulerFaceFlux {
    double mass = 0.0;  // positive from owner to neighbour (out of the domain at a boundary)
    double mom_x = 0.0;
    double mom_y = 0.0;
    double energy = 0.0;
    double spectral = 0.0;  // largest wave speed times the face length
    double visc_x = 0.0;
    double visc_y = 0.0;
    double visc_e = 0.0;    // viscous work plus heat conduction
    bool is_wall = false;
    bool has_viscous = false;
};

// Everything a face flux reads. Gradients and limiter factors are read only when the order
// or the viscosity asks for them.
struct EulerFaceInputs {
    const Mesh2d* mesh = nullptr;
    const EulerBoundarySetup2d* setup = nullptr;
    int order = 1;  // 2: limited linear reconstruction
    bool ausm = false;
    double gamma = 1.4;
    double mu = 0.0;
    double k = 0.0;
    double rho_floor = 0.0;
    double p_floor = 0.0;
    double entropy = 0.1;
    std::span<const double> nx;
    std::span<const double> ny;
    std::span<const double> face_area;
    CellVars state;  // rho, u, v, p per cell
    CellVars ghost;  // rho, u, v, p per face
    CellVars gx;
    CellVars gy;
    std::span<const double> gx_t;
    std::span<const double> gy_t;
    CellVars psi;
};

struct ViscousFlux {
    double x = 0.0;
    double y = 0.0;
    double e = 0.0;
};

// Laminar stress and heat flux of a face; neighbour -1 is a no-slip wall, whose stress comes
// from the owner's gradients alone and whose work term vanishes.
ViscousFlux viscous_face_flux_2d(std::size_t owner, std::int32_t neighbour, double nx, double ny,
                                 double area, const EulerFaceInputs& in);

EulerFaceFlux euler_face_flux_2d(std::size_t f, const EulerFaceInputs& in);

// Loop body of the pooled face loop: faces [start, end) into their record slots.
struct EulerFaceChunk {
    const EulerFaceInputs* inputs = nullptr;
    std::span<EulerFaceFlux> records;
};
void euler_face_flux_chunk(void* context, std::uint64_t start, std::uint64_t end);

// The face loop: on the pool when `parallel` is set and the mesh has at least 8192 faces,
// else on the caller.
void parallel_for_euler2d(const EulerFaceInputs& inputs, std::span<EulerFaceFlux> records,
                          bool parallel);

// Cell residuals (net outflow) of the four conservative variables.
struct CellResiduals {
    std::span<double> mass;
    std::span<double> mom_x;
    std::span<double> mom_y;
    std::span<double> energy;
    std::span<double> spectral_sum;
};

// Adds one face record into its cells and, at non-wall boundary faces, into the tallies of
// net boundary mass flux and of inflowing mass flux.
void scatter_face_flux_2d(const EulerFaceFlux& r, std::size_t owner, std::int32_t neighbour,
                          const CellResiduals& res, double& net_boundary_mass, double& inflow_mass);

}  // namespace varnok
