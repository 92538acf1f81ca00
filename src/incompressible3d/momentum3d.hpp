// The linear system of one velocity component in one outer iteration: upwind convection with
// an optional limited second-order correction, diffusion with explicit non-orthogonal
// correction, the boundary terms of each face kind and the pressure-gradient source.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/mesh/mesh3d.hpp"

namespace varnok {

struct MomentumInputs {
    const Mesh3d* mesh = nullptr;
    int component = 0;  // 0 u, 1 v, 2 w
    std::array<std::span<const double>, 3> velocity;
    std::span<const Vec3> grad_phi;
    std::span<const Vec3> grad_p;
    std::span<const double> flux;
    double mu = 0.0;
    std::span<const double> face_phi;  // inflow component on inlets, 0 elsewhere
    bool secondOrder = true;
    bool barthJespersen = false;
    const CsrPattern* pattern = nullptr;
    const CellFaces* cf = nullptr;
    bool parallel = false;
    std::span<const std::uint8_t> slots;  // face_slots of pattern and cf; empty: scan the rows
    // The neighbour coefficients (convection and diffusion) are the same for every component:
    // when set, offDiag already holds them from another component's assembly on the same
    // fluxes and is left as it is.
    bool keepOffDiag = false;
    // The limiter of this component when already computed (momentum_limiters); empty: the
    // assembly computes it into its scratch.
    std::span<const double> limiter;
};

// Writes diag, rhs (per cell) and offDiag (per pattern entry, unless in.keepOffDiag), zeroing
// them first. `psi` is the limiter's scratch (n_cells, unused with in.limiter) and `face_term` that of the face terms
// (n_faces); empty: allocated here.
void assemble_momentum(const MomentumInputs& in, std::span<double> offDiag, std::span<double> diag,
                       std::span<double> rhs, std::span<double> psi = {}, std::span<double> face_term = {});

// Limiter value of one face of a cell: the cell value phi with gradient grad, its
// neighbourhood range [lo, hi], the face centre and the cell centre.
double limiter_value(double phi, const Vec3& grad, double lo, double hi, const Vec3& face_centre,
                     const Vec3& cell_centre, bool barthJespersen, double eps2);

// Per-cell limiter of the second-order correction (Barth-Jespersen or Venkatakrishnan). Each
// cell is worked from its own face list, so the cells may go to the pool (`in.parallel`).
void momentum_limiter(const MomentumInputs& in, std::span<double> psi);
// momentum_limiter of the three components at once, with the gradients and face values of
// each (in.component, in.grad_phi and in.face_phi are not read). A component's limiter reads
// only its own velocity, so the solve of one component leaves the others' limiters valid.
void momentum_limiters(const MomentumInputs& in, const std::array<std::span<const Vec3>, 3>& grads,
                       const std::array<std::span<const double>, 3>& face_phi,
                       const std::array<std::span<double>, 3>& psi);

// momentum_limiters in two steps, for a caller that limits each range of cells as soon as its
// gradients are made: the smoothing constants of the three components (from the velocity and
// the face values alone, so they can be taken before the gradients), then the limiters of the
// cells [first, end) on the caller's thread. The same bits as momentum_limiters.
std::array<double, 3> momentum_limiter_constants(const MomentumInputs& in,
                                                 const std::array<std::span<const double>, 3>& face_phi);
void momentum_limiters_cells(const MomentumInputs& in, const std::array<std::span<const Vec3>, 3>& grads,
                             const std::array<std::span<const double>, 3>& face_phi,
                             const std::array<double, 3>& eps2, const std::array<std::span<double>, 3>& psi,
                             std::uint64_t first, std::uint64_t end);

// The explicit part of each interior face as its owner's row sees it, B - C (the
// non-orthogonal diffusion less the limited second-order correction; B alone without `psi`),
// computed once per face instead of once from each side. Boundary entries are left as they are.
void momentum_face_terms(const MomentumInputs& in, std::span<const double> psi, std::span<double> face_term);

struct MomentumAssemblyContext {
    const MomentumInputs* in = nullptr;
    std::span<const double> face_term;  // momentum_face_terms
    std::span<double> offDiag, diag, rhs;
};
void momentum_assembly_task(const MomentumAssemblyContext& ctx, std::uint64_t first,
                            std::uint64_t end);

}  // namespace varnok
