// Sparse systems on the cell-adjacency graph and the linear solvers of the 3D pressure-based
// solver: Jacobi-preconditioned BiCGSTAB and conjugate gradient, Gauss-Seidel as fallback.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/mesh/mesh3d.hpp"
#include "service/foundation/amg.hpp"
#include "service/foundation/blocked.hpp"

namespace varnok {

// Row i lists the cells sharing an interior face with cell i, ascending, each once; the
// diagonal is not stored in the pattern.
struct CsrPattern {
    std::vector<std::uint64_t> rowStart;  // n_cells + 1
    // Cell numbers fit 32 bits (the mesh stores them so); the narrower columns halve what
    // every matrix product reads for its pattern.
    std::vector<std::uint32_t> columns;
};

CsrPattern csr_pattern(const Mesh3d& mesh);

// Position of column `col` in row `row`, or UINT64_MAX when the pair is not adjacent.
std::uint64_t csr_entry(const CsrPattern& pattern, std::uint64_t row, std::uint64_t col);

// Where the assemblies put each face's neighbour coefficient, found once per solve: for entry
// k of the cell-face lists (an interior face in the row of one of its cells), the position
// of the face's other cell within that row; kNoFaceSlot for boundary faces (and for the rare
// row with 255 neighbours or more, which the assemblies scan).
inline constexpr std::uint8_t kNoFaceSlot = 255;
std::vector<std::uint8_t> face_slots(const Mesh3d& mesh, const CsrPattern& pattern, const CellFaces& cf);

// The pattern entry of column `col` in row `row`, for entry k of the cell-face lists: read from
// `slots` when given, else found by scanning the row (the first match). UINT64_MAX when the
// row has no such column.
inline std::uint64_t face_entry(const CsrPattern& pattern, std::span<const std::uint8_t> slots, std::uint64_t row,
                                std::uint64_t k, std::uint64_t col) {
    if (!slots.empty() && slots[k] != kNoFaceSlot) return pattern.rowStart[row] + slots[k];
    for (std::uint64_t e = pattern.rowStart[row]; e < pattern.rowStart[row + 1]; ++e) {
        if (pattern.columns[e] == col) return e;
    }
    return UINT64_MAX;
}

// A system is (diag, offDiag, rhs) with row i:
//   diag[i] x[i] - sum_k offDiag[k] x[columns[k]] = rhs[i],
// so assemblies store neighbour coefficients as non-negative numbers.

// All vectors of the Krylov solvers, allocated once per solve, and the multigrid hierarchy of
// the pressure-correction systems, built by the first of them and refreshed by the others;
// a conjugate-gradient solve keeps A p in v and the preconditioned residual in s.
struct KrylovWorkspace3d {
    std::vector<double> r, r_hat, p, v, s, t, p_hat, s_hat, x_start;
    BlockSums sums;
    AmgHierarchy amg;
};
KrylovWorkspace3d make_krylov_workspace_3d(std::uint64_t n_cells);

// y = A x. With `parallel` and 8192 rows or more, and 2048 rows for every thread of the pool,
// the rows go to the worker pool.
void csr_matvec(const CsrPattern& pattern, std::span<const double> diag,
                std::span<const double> offDiag, std::span<const double> x, std::span<double> y,
                bool parallel);

struct CsrMatvecContext {
    const CsrPattern* pattern = nullptr;
    std::span<const double> diag;
    std::span<const double> offDiag;
    std::span<const double> x;
    std::span<double> y;
};
void csr_matvec_task(const CsrMatvecContext& ctx, std::uint64_t first, std::uint64_t end);

// True when converged. On breakdown or after 300 iterations x is restored to its value on entry;
// when the job is superseded the solve stops at once and leaves x as it stands.
bool solve_bicgstab(const CsrPattern& pattern, std::span<const double> diag,
                    std::span<const double> offDiag, std::span<const double> rhs, std::span<double> x,
                    KrylovWorkspace3d& ws, double tolerance, bool parallel);
// The same contract with relative tolerance 1e-8 and at most 200 iterations, preconditioned by
// the workspace's multigrid hierarchy (plain Jacobi for a system with a diagonal that is not
// positive). Sums use fixed blocks, so the result does not depend on the thread count.
bool solve_pcg(const CsrPattern& pattern, std::span<const double> diag,
               std::span<const double> offDiag, std::span<const double> rhs, std::span<double> x,
               KrylovWorkspace3d& ws, bool parallel);
// 40 forward sweeps, no convergence or cancellation test.
void gauss_seidel_sweeps(const CsrPattern& pattern, std::span<const double> diag,
                         std::span<const double> offDiag, std::span<const double> rhs,
                         std::span<double> x);

}  // namespace varnok
