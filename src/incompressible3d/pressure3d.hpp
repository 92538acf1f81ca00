// Pressure-velocity coupling of one outer iteration: Rhie-Chow face fluxes, the
// pressure-correction system and the flux correction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "incompressible3d/boundary3d.hpp"
#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/mesh/mesh3d.hpp"

namespace varnok {

// Fraction of the way from the owner's centre to the neighbour's at which interior face f
// lies, clamped to [0, 1]; 0.5 when the centres coincide.
double face_weight(const Mesh3d& mesh, std::uint64_t f);
// face_weight of every face (0 on boundary faces): they depend on the mesh alone, so a solve
// takes them once.
std::vector<double> face_weights(const Mesh3d& mesh);

// Momentum factor d of a cell seen along the area vector s.
double rhie_chow_coefficient(std::span<const double> du, std::span<const double> dv,
                             std::span<const double> dw, std::uint64_t cell, const Vec3& s);

// The momentum factors d = V / relaxed diagonal of the three components.
struct MomentumFactors {
    std::span<const double> du, dv, dw;
};

struct FaceFluxesContext {
    const Mesh3d* mesh = nullptr;
    std::span<const double> u, v, w, p;
    std::span<const Vec3> grad_p;
    MomentumFactors d;
    std::span<double> flux;
    double rho = 0.0;
    const BoundaryValues3d* bv = nullptr;
    std::span<const double> weight;  // face_weights; empty: computed face by face
    // Out, when given: the momentum factor of each face as the flux saw it (interpolated on
    // an interior face, the owner's on an outlet face), for the pressure correction and the
    // flux correction on the same factors.
    std::span<double> face_factor;
};
void face_fluxes_task(const FaceFluxesContext& ctx, std::uint64_t first, std::uint64_t end);
void face_fluxes(const FaceFluxesContext& ctx, bool parallel);

struct PressureCorrectionContext {
    const Mesh3d* mesh = nullptr;
    MomentumFactors d;
    double rho = 0.0;
    const CsrPattern* pattern = nullptr;
    const CellFaces* cf = nullptr;
    std::span<double> offDiag, diag;
    std::span<const std::uint8_t> slots;  // face_slots of pattern and cf; empty: scan the rows
    std::span<const double> weight;       // face_weights; empty: computed face by face
    std::span<const double> imbalance;    // the rows' right sides are -imbalance (may be rhs itself)
    std::span<double> rhs;
    std::span<const double> face_factor;  // FaceFluxesContext::face_factor; empty: computed
};
void pressure_correction_task(const PressureCorrectionContext& ctx, std::uint64_t first,
                              std::uint64_t end);
// Without an outlet the level of p' is fixed by pinning row 0 to p'[0] = 0.
void pressure_correction_matrix(const PressureCorrectionContext& ctx, bool hasOutlet, bool parallel);
// That pin alone, for a caller that assembles the rows with pressure_correction_task itself.
void pin_pressure_correction(const PressureCorrectionContext& ctx, bool hasOutlet);

struct CorrectFluxesContext {
    const Mesh3d* mesh = nullptr;
    std::span<const double> p_corr;
    MomentumFactors d;
    std::span<double> flux;
    double rho = 0.0;
    std::span<const double> weight;  // face_weights; empty: computed face by face
    std::span<const double> face_factor;  // FaceFluxesContext::face_factor; empty: computed
};
void correct_fluxes_task(const CorrectFluxesContext& ctx, std::uint64_t first, std::uint64_t end);
void correct_fluxes(const CorrectFluxesContext& ctx, bool parallel);
// correct_fluxes of the faces that the cells [first, end) own, for a caller that walks those
// cells' faces anyway: every face has one owner, so any split of the cells corrects each face
// once, with the bits of correct_fluxes.
void correct_owned_fluxes(const CorrectFluxesContext& ctx, const CellFaces& cf, std::uint64_t first,
                          std::uint64_t end);

}  // namespace varnok
