// Steady incompressible laminar flow on a polyhedral mesh: collocated SIMPLE with Rhie-Chow
// face fluxes. This header holds the settings, the result and the outer iteration; the kernels
// of one iteration are in momentum3d.hpp and pressure3d.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "incompressible3d/boundary3d.hpp"
#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/momentum3d.hpp"
#include "incompressible3d/pressure3d.hpp"
#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/mesh/mesh3d.hpp"
#include "service/foundation/residuals.hpp"
#include "service/foundation/jobs.hpp"
#include "service/foundation/progress.hpp"

namespace varnok {

// Parabolic inflow of a circular pipe about the line through `centre` along `axis`.
struct PipeProfile {
    double uAvg = 0.0;
    Vec3 axis{1.0, 0.0, 0.0};
    Vec3 centre{};
    double radius = 0.0;
};

// Inflow of a square duct with walls on y = 0, y = height, z = 0, z = height.
struct DuctProfile {
    double height = 0.0;
    double uMax = 0.0;
};

struct Simple3dOptions {
    std::optional<PipeProfile> pipeProfile;
    std::optional<DuctProfile> ductProfile;  // wins over pipeProfile
    double rho = 1.0;
    double mu = 0.1;
    double alphaU = 0.7;
    double alphaP = 0.3;
    double tol = 1e-6;
    Vec3 velocity{};  // uniform inflow without a profile; also the start field then
    double pOutlet = 0.0;
    std::int32_t maxIter = 500;
    bool secondOrder = true;
    bool barthJespersen = false;
    bool parallel = false;
};

struct Simple3dResult {
    std::vector<double> u, v, w, p;
    std::vector<ResidualEntry3d> history;
    double cont = 0.0;
    double resU = 0.0;
    double resV = 0.0;
    double resW = 0.0;
    std::int32_t iters = 0;
    bool converged = false;
    bool diverged = false;
    // The progress sink answered false: the job wants the run stopped, not a result.
    bool stopped = false;
};

// Wall-clock milliseconds of one solve by kind of work, for the benchmark.
struct Simple3dTimings {
    double setup = 0.0;      // pattern, cell-face lists, start fields and fluxes
    double gradients = 0.0;  // least-squares gradients
    double assembly = 0.0;   // momentum and pressure-correction systems, residuals, relaxation
    double krylov = 0.0;     // BiCGSTAB, conjugate gradient and their Gauss-Seidel fallbacks
    double fluxes = 0.0;     // face fluxes, continuity and flux correction
    double other = 0.0;      // cell updates
};

// Errors: "Pressure far-field requires the 3D density-based solver",
// "density and viscosity must be positive". A superseded run also returns a result; the
// caller tests for that itself.
std::expected<Simple3dResult, std::string> solve_simple3d(const Mesh3d& mesh,
                                                          const Simple3dOptions& options,
                                                          ProgressSink& progress,
                                                          Simple3dTimings* timings = nullptr);

// The inflow velocity of the options at a point (duct, else pipe, else uniform).
Vec3 inflow_velocity(const Simple3dOptions& options, const Vec3& x);

BoundaryValues3d inlet_boundary_values(const Mesh3d& mesh, const Simple3dOptions& options);
void initial_velocity(const Mesh3d& mesh, const Simple3dOptions& options, std::span<double> u,
                      std::span<double> v, std::span<double> w);

struct InitialFluxesContext {
    const Mesh3d* mesh = nullptr;
    std::span<const double> u, v, w;
    std::span<double> flux;
    double rho = 0.0;
    const BoundaryValues3d* bv = nullptr;
};
void initial_fluxes_task(const InitialFluxesContext& ctx, std::uint64_t first, std::uint64_t end);
void initial_fluxes(const Mesh3d& mesh, std::span<const double> u, std::span<const double> v,
                    std::span<const double> w, std::span<double> flux, double rho,
                    const BoundaryValues3d& bv, bool parallel);

// Net outflow per cell into `imbalance`; returns sum |imbalance| / reference, summed in the
// fixed blocks of `sums` (one lane).
double continuity_residual(const Mesh3d& mesh, const CellFaces& cf, std::span<const double> flux,
                           std::span<double> imbalance, double reference, BlockSums& sums, bool parallel);

// continuity_residual and pressure_correction_matrix (ctx.imbalance is not read) in one pooled
// pass over the cells, the imbalance going straight to the rows' right sides, and p_corr
// zeroed for the solve that follows. The same bits as the two calls.
double continuity_and_pressure_correction(const PressureCorrectionContext& ctx, std::span<const double> flux,
                                          double reference, bool hasOutlet, std::span<double> p_corr,
                                          BlockSums& sums, bool parallel);

// Scaled residual of one assembled momentum system before relaxation.
double momentum_residual(const CsrPattern& pattern, std::span<const double> diag,
                         std::span<const double> offDiag, std::span<const double> rhs,
                         std::span<const double> x, double reference_speed);
// Implicit under-relaxation in place; a row with a diagonal that is not positive keeps x.
void under_relax(std::span<double> diag, std::span<double> rhs, std::span<const double> x,
                 double alpha);
// assemble_momentum (with in.limiter given), momentum_residual and under_relax of its system,
// and the momentum factor volume / relaxed diagonal (0 where that is not positive) into
// `factor`, in one pooled pass over the cells: each block of rows is relaxed as soon as it is
// assembled, while its coefficients are in cache. The residual's sums use the fixed blocks of
// `sums` (three lanes), so the bits are those of the separate calls.
double assemble_relax_momentum(const MomentumInputs& in, std::span<double> offDiag, std::span<double> diag,
                               std::span<double> rhs, std::span<double> face_term, double reference_speed,
                               double alpha, std::span<double> factor, BlockSums& sums);

}  // namespace varnok
