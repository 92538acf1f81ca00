// Aggregation multigrid preconditioner for the symmetric pressure-correction systems of the
// pressure-based solvers.
//
// The matrix is given on a compressed-row pattern without the diagonal; row i reads
//   diag[i] x[i] - sum_k offDiag[k] x[columns[k]],
// so neighbour couplings are stored as non-negative numbers. The aggregates and the coarse
// patterns are built once, from the first system handed in, and kept for the solve; every
// later system on the same pattern only refreshes the coarse values (sums of fine values).
// One application is a symmetric W-cycle (Chebyshev smoothing before and after, a dense
// factor on the coarsest level), so it can precondition conjugate gradients. Deep
// hierarchies smooth their coarse levels with one step instead of two. The levels work
// in single precision (the caller's vectors stay double); the cycle is still one fixed
// symmetric operator, so conjugate gradients in double reach their tolerance as before.
//
// Every step is a row-wise or element-wise loop whose per-index work does not depend on how
// the rows are shared out, so the result has the same bits for every thread count.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "service/foundation/blocked.hpp"

namespace varnok {

struct SparseView {
    std::span<const std::uint64_t> rowStart;  // rows + 1
    std::span<const std::uint32_t> columns;  // 32 bits: rows are counted in 32 bits here
    std::span<const double> diag;
    std::span<const double> offDiag;
    std::uint64_t rows() const { return rowStart.empty() ? 0 : rowStart.size() - 1; }
};

struct AmgLevel {
    // This level's matrix in single precision: a preconditioner needs no more, and it halves
    // what a cycle's many passes read. Level 0 shares the caller's pattern (in `view`, with
    // the caller's double values) and keeps only its values; coarse levels own both.
    std::vector<std::uint64_t> rowStart;
    std::vector<std::uint32_t> columns;
    std::vector<float> diag, offDiag;
    SparseView view;  // level 0 only
    double chebyLo = 0.0, chebyHi = 0.0;
    // The way to the next level (none on the coarsest): the next level's row of each row (or
    // none), and the rows of each next-level row in ascending order.
    std::vector<std::uint32_t> aggregate;
    std::vector<std::uint64_t> memberStart;
    std::vector<std::uint32_t> members;
    // Work vectors: the residual, two smoother steps and the inverse diagonal (0 where the
    // diagonal is not positive); coarse levels also hold their right side and solution, and
    // those of a W-cycle's second coarse pass. Level 0 reads the caller's right side and keeps
    // its solution in its step vectors until the last pass writes the caller's result.
    std::vector<float> r, d0, d1, invDiag;
    std::vector<float> b, x, b2, x2;
    std::vector<double> blockBound;  // the smoother's bound per fixed block of rows
};

// How the rows of a level are grouped into the next level's. Pairs: two passes of pairwise
// matching along the strongest couplings, aggregates of about four (each level a quarter of the
// one above). Greedy: a root and its strong neighbours, larger aggregates, fewer and smaller
// coarse levels. On the 3D pipes pairs cost 15-20 % less per solve; on the 2D channels of
// quadrilaterals, where the greedy aggregates are about six rows, greedy does.
enum class AmgAggregation { Pairs, Greedy };

struct AmgHierarchy {
    AmgAggregation aggregation = AmgAggregation::Pairs;  // set before the first refresh
    bool built = false;
    std::uint64_t rows = 0, pattern = 0;  // of the pattern it was built for (a fingerprint)
    // Where that pattern was stored when last seen: a system whose pattern lies in the same
    // storage, of the same size, is taken to have the same pattern (a caller that rewrites a
    // pattern in place with other couplings must hand in a fresh hierarchy).
    const std::uint64_t* rowStartData = nullptr;
    const std::uint32_t* columnsData = nullptr;
    std::uint64_t columnCount = 0;
    std::vector<AmgLevel> levels;
    // Dense Cholesky factor of the coarsest level (row-major, lower), empty when that level
    // is too large, and which of its pivots were usable.
    std::vector<double> dense;
    std::vector<std::uint8_t> denseLive;
    std::vector<double> denseWork;
    // The power of two that level 0's values carry (see amg_refresh).
    double scale = 1.0;
    // Whether the coarse levels smooth with one Chebyshev step before and after instead of
    // two: chosen once per hierarchy, from how much work the W-cycle does below level 0.
    bool lightCoarse = false;
};

// An empty hierarchy that will group its rows the given way.
inline AmgHierarchy make_amg_hierarchy(AmgAggregation how) {
    AmgHierarchy h;
    h.aggregation = how;
    return h;
}

// Builds the hierarchy on the first call for a pattern (or when its size changed) and fills
// the levels' values from a's. False when a cannot take the preconditioner: a diagonal that is
// not positive and finite, or a system too large for 32-bit row counts; the caller
// then uses plain Jacobi.
bool amg_refresh(AmgHierarchy& h, const SparseView& a, bool parallel);

// z = M^-1 r, one cycle; needs a successful amg_refresh for the same system first, and the
// largest |r_i| (r_largest: the callers' residual passes find it on the way). Returns the sum
// r . z in fixed blocks (its last pass over z takes it on the way).
double amg_apply(AmgHierarchy& h, std::span<const double> r, double r_largest, std::span<double> z, BlockSums& sums,
                 bool parallel);

// The preconditioning step of conjugate gradients: z = M^-1 r with the hierarchy (when
// `multigrid`; it must have been refreshed for the system) or with the diagonal (Jacobi), and
// the sum r . z in fixed blocks. r_largest as for amg_apply (Jacobi does not read it).
double precondition(AmgHierarchy& h, bool multigrid, std::span<const double> diag, std::span<const double> r,
                    double r_largest, std::span<double> z, BlockSums& sums, bool parallel);

}  // namespace varnok
