// The row products of the Krylov solvers and the multigrid levels: y_i = A x for a run of rows
// of a compressed-row matrix without its diagonal in the pattern,
//   y_i = diag[i] x[i] - sum_k offDiag[k] x[columns[k]],
// summed in exactly that order (the diagonal first, then the entries in pattern order), so
// that every caller gets the same bits whatever the grouping of rows below.
#pragma once

#include <algorithm>
#include <cstdint>

namespace varnok {

// Calls out(i, y_i) for every row of [first, end) in ascending order; out must not write x,
// as a pair's second product is taken before out sees the first. The matrix holds values
// of type T and x is read as T (level 0 of the multigrid reads double vectors into float).
//
// The mesh rows are short (about six entries), so one row's chain of dependent subtractions,
// not the memory, bounds a row at a time: rows go in pairs, the two sums side by side up to
// the shorter row's length, then each row's tail alone.
template <class T, class X, class Out>
inline void row_products(const std::uint64_t* rowStart, const std::uint32_t* columns, const T* diag,
                         const T* offDiag, const X* x, std::uint64_t first, std::uint64_t end, Out&& out) {
    std::uint64_t i = first;
    for (; i + 1 < end; i += 2) {
        const std::uint64_t a = rowStart[i], b = rowStart[i + 1], e = rowStart[i + 2];
        T s0 = diag[i] * static_cast<T>(x[i]);
        T s1 = diag[i + 1] * static_cast<T>(x[i + 1]);
        const std::uint64_t common = std::min(b - a, e - b);
        for (std::uint64_t k = 0; k < common; ++k) {
            s0 -= offDiag[a + k] * static_cast<T>(x[columns[a + k]]);
            s1 -= offDiag[b + k] * static_cast<T>(x[columns[b + k]]);
        }
        for (std::uint64_t k = a + common; k < b; ++k) s0 -= offDiag[k] * static_cast<T>(x[columns[k]]);
        for (std::uint64_t k = b + common; k < e; ++k) s1 -= offDiag[k] * static_cast<T>(x[columns[k]]);
        out(i, s0);
        out(i + 1, s1);
    }
    if (i < end) {
        T s = diag[i] * static_cast<T>(x[i]);
        for (std::uint64_t k = rowStart[i]; k < rowStart[i + 1]; ++k) s -= offDiag[k] * static_cast<T>(x[columns[k]]);
        out(i, s);
    }
}

}  // namespace varnok
