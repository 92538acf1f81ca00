// The four-neighbour sparse system of the 2D pressure-based solver and its linear solvers.
//
// Row i reads diag_i*x_i - sum_k coef_k*x_{nb_k} = rhs_i over the occupied slots of the row.
// A positive coef couples the row positively to its neighbour (the matrix entry is -coef).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "service/foundation/amg.hpp"
#include "service/foundation/blocked.hpp"
#include "service/foundation/jobs.hpp"
#include "service/foundation/progress.hpp"

namespace varnok {

inline constexpr std::size_t kStencilSlots = 4;
// Below this many rows a parallel product would cost more than it saves.
inline constexpr std::uint64_t kStencilMatvecMinRows = 32768;
inline constexpr int kGaussSeidelSweeps = 80;

struct StencilMatrix {
    std::vector<std::int32_t> nb;  // 4 per row; -1 marks an empty slot; filled from the front
    std::vector<double> coef;      // 4 per row
    std::vector<double> diag;
    std::vector<double> rhs;
};

StencilMatrix make_stencil_matrix(std::size_t n);

// Eleven scratch vectors of one length, lent to every Krylov call of a run so that no solve
// allocates. Roles (CG / BiCGSTAB): 0 r / r; 1 - / r-hat; 2 p / p; 3 - / v; 4 - / s; 5 - / t;
// 6 - / p-hat; 7 - / s-hat; 8 A*p and A*x at entry / A*x at entry; 9 z / -; 10 x at entry.
// The multigrid preconditioner of the pressure-correction systems keeps its hierarchy here,
// with the compressed rows it reads the stencil through. The channels' quadrilateral meshes
// coarsen best with the larger greedy aggregates.
struct KrylovWorkspace {
    std::array<std::vector<double>, 11> v;
    BlockSums sums;
    AmgHierarchy amg = make_amg_hierarchy(AmgAggregation::Greedy);
    std::vector<std::uint64_t> rowStart;
    std::vector<std::uint32_t> columns;
    std::vector<double> offDiag;
};

KrylovWorkspace make_krylov_workspace(std::size_t n);

// Empties the first n rows: slots -1, coefficients, diagonal and right-hand side 0.
void stencil_clear(StencilMatrix& m, std::size_t n);

// Adds a neighbour coefficient. A value that is not >= 0 (NaN included) is dropped; the value
// goes into the slot already holding column, else the first empty slot; with four other
// columns present it is dropped. diag is never touched.
void add_coeff(StencilMatrix& m, std::size_t row, std::int32_t column, double value);

// y = A*x for the first n rows (rhs not read). With parallel set and n >= 32768 the rows are
// shared over the worker pool; each row is computed the same way, so results are identical.
void stencil_matvec(std::size_t n, const StencilMatrix& m, std::span<const double> x,
                    std::span<double> y, bool parallel);

// Exactly 80 Gauss-Seidel sweeps in place; no convergence test, no zero-diagonal guard.
void gauss_seidel(std::size_t n, const StencilMatrix& m, std::span<double> x);

// Jacobi-preconditioned conjugate gradient (symmetric systems) and BiCGSTAB. Start from x,
// leave the solution in x. True on convergence (tolerance > |r| / |rhs|, or |r| when rhs is
// zero). False on breakdown or the iteration limit, with x restored to its entry values; false
// when the job is superseded (polled at the start of every iteration), with x as it stands.
// The poll is job_superseded unless a caller (a test) hands in its own.
using SupersededTest = bool (*)();
bool pcg_jacobi(std::size_t n, const StencilMatrix& m, std::span<double> x, KrylovWorkspace& ws,
                double tolerance, std::int32_t max_iter, bool parallel,
                SupersededTest superseded = job_superseded);
// Conjugate gradient preconditioned by the workspace's aggregation multigrid, for the
// pressure-correction systems; the same contract as pcg_jacobi, which it falls back to when a
// diagonal is not positive. The hierarchy is built by the first call and refreshed by later
// calls on the same stencil pattern.
bool pcg_multigrid(std::size_t n, const StencilMatrix& m, std::span<double> x, KrylovWorkspace& ws,
                   double tolerance, std::int32_t max_iter, bool parallel,
                   SupersededTest superseded = job_superseded);
bool bicgstab_jacobi(std::size_t n, const StencilMatrix& m, std::span<double> x, KrylovWorkspace& ws,
                     double tolerance, std::int32_t max_iter, bool parallel,
                     SupersededTest superseded = job_superseded);

}  // namespace varnok
