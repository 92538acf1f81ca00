// Vector loops of the Krylov solvers on the worker pool, with sums that no thread count changes.
//
// A sum over [0, n) is split into fixed blocks of kSumBlock indices; each block is summed in
// ascending order on whichever thread holds it, and the block sums are then added in
// ascending block order on the caller. The split depends on n alone, so a sum has the same
// bits on one thread and on many, pooled or not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "service/foundation/pool.hpp"

namespace varnok {

inline constexpr std::uint64_t kSumBlock = 2048;
inline constexpr std::uint64_t kMaxSumLanes = 4;
// Below this many indices a pooled loop costs more than it saves: a round trip to awake
// workers costs 1.5-2 us on 15 threads, about the serial time of a vector update on 4,000 rows;
// 8,192 rows still share the vectors of the 9,600-cell pipe.
inline constexpr std::uint64_t kBlockedMinRows = 8192;

// Smallest loop that a call site hands to the pool: its own floor, and `per_participant`
// indices for every thread that would take part. A share must outweigh handing it out (a
// publish and a round trip to the workers, which stay awake between the loops of a solve), so
// a mesh too small for many threads stays on its caller, while on a few threads it is shared.
inline std::uint64_t pool_min(std::uint64_t floor, std::uint64_t per_participant) {
    const std::uint64_t participants = pool_worker_count() + 1;
    return participants * per_participant > floor ? participants * per_participant : floor;
}
// Per-participant minimums of the finite-volume loops: cells of a gradient or an assembly,
// faces of a flux loop (a few faces per cell, each lighter than a cell). A share of 256 cells
// takes tens of microseconds, ten times a round trip: the 9,600-cell pipe is shared on 15
// threads.
inline constexpr std::uint64_t kCellsPerShare = 256;
inline constexpr std::uint64_t kFacesPerShare = 768;

inline std::uint64_t sum_block_count(std::uint64_t n) { return (n + kSumBlock - 1) / kSumBlock; }

// Scratch for the block sums of one vector length; up to `lanes` sums per block, so that one
// pass can produce several sums at once.
struct BlockSums {
    std::vector<double> partial;  // lanes per block
};
BlockSums make_block_sums(std::uint64_t n, std::uint64_t lanes);

namespace detail {

// Runs body(start, end, sums) over every block of [0, n) and keeps each block's `lanes`
// values (zeroed before the call) in scratch, block after block.
template <class Body>
void blocked_lanes(std::uint64_t n, bool parallel, BlockSums& scratch, std::uint64_t lanes, Body&& body) {
    const std::uint64_t blocks = sum_block_count(n);
    if (scratch.partial.size() < blocks * lanes) scratch.partial.resize(blocks * lanes);
    double* partial = scratch.partial.data();
    auto run = [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            // The body sums into a local copy, which can live in registers: summing straight
            // into `partial` would make every step wait for the store of the step before, as
            // the body's own stores might alias it.
            double local[kMaxSumLanes];
            for (std::uint64_t l = 0; l < lanes; ++l) local[l] = 0.0;
            const std::uint64_t start = b * kSumBlock;
            const std::uint64_t end = start + kSumBlock < n ? start + kSumBlock : n;
            body(start, end, local);
            for (std::uint64_t l = 0; l < lanes; ++l) partial[b * lanes + l] = local[l];
        }
    };
    if (parallel && n >= kBlockedMinRows) {
        // Shared out in units of an eighth of a block: the pool rounds every share to a
        // multiple of 8 indices (and the last ends at 8 blocks' worth), so shares still hold
        // whole blocks, and a vector of a few blocks is spread over as many participants (in
        // whole blocks it would be rounded to 8 blocks a share: one participant for 9,600
        // rows, ten of fifteen for 150,000).
        const std::uint64_t units = blocks * 8;
        parallel_for(units, 9, [&](std::uint64_t first, std::uint64_t last) { run(first / 8, last / 8); });
    } else {
        run(0, blocks);
    }
}

// out[l] = the blocks' values of lane l added in block order; with `last_is_max` the last
// lane takes the largest block value instead (from 0).
inline void combine_blocks(std::uint64_t n, const BlockSums& scratch, std::uint64_t lanes, std::span<double> out,
                           bool last_is_max) {
    const double* partial = scratch.partial.data();
    const std::uint64_t summed = last_is_max ? lanes - 1 : lanes;
    for (std::uint64_t l = 0; l < lanes; ++l) out[l] = 0.0;
    for (std::uint64_t b = 0; b < sum_block_count(n); ++b) {
        for (std::uint64_t l = 0; l < summed; ++l) out[l] += partial[b * lanes + l];
        if (last_is_max) out[lanes - 1] = std::max(out[lanes - 1], partial[b * lanes + lanes - 1]);
    }
}

}  // namespace detail

// Runs body(start, end, sums) over every block of [0, n), where sums points to the block's
// `lanes` (at most kMaxSumLanes) partial sums, zeroed before the call; returns the block sums added in block order
// into out[0 .. lanes). One pool loop when `parallel` and n >= kBlockedMinRows.
template <class Body>
void blocked_sums(std::uint64_t n, bool parallel, BlockSums& scratch, std::uint64_t lanes,
                  std::span<double> out, Body&& body) {
    detail::blocked_lanes(n, parallel, scratch, lanes, body);
    detail::combine_blocks(n, scratch, lanes, out, false);
}

// blocked_sums whose last lane is a largest value instead of a sum: the body keeps it with
// std::max from 0 (so for magnitudes), and the blocks' values are combined the same way, so
// one pass gives sums and, say, the largest |r| together.
template <class Body>
void blocked_sums_and_max(std::uint64_t n, bool parallel, BlockSums& scratch, std::uint64_t lanes,
                          std::span<double> out, Body&& body) {
    detail::blocked_lanes(n, parallel, scratch, lanes, body);
    detail::combine_blocks(n, scratch, lanes, out, true);
}

// One sum: the convenience form of blocked_sums with a single lane.
template <class Body>
double blocked_sum(std::uint64_t n, bool parallel, BlockSums& scratch, Body&& body) {
    double out = 0.0;
    blocked_sums(n, parallel, scratch, 1, std::span<double>(&out, 1),
                 [&](std::uint64_t start, std::uint64_t end, double* sums) { body(start, end, sums[0]); });
    return out;
}

// An element-wise loop over [0, n): each index is written by one call only, so its result
// does not depend on the split. One pool loop when `parallel` and n >= kBlockedMinRows.
template <class Body>
void elementwise(std::uint64_t n, bool parallel, Body&& body) {
    parallel_for_if(parallel, n, kBlockedMinRows, body);
}

}  // namespace varnok
