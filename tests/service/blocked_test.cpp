// ctest-labels: concurrency
#include "service/foundation/blocked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/pool_environment.hpp"

namespace varnok {
namespace {

// Pooled sums split the blocks over the participants in eighths of a block; whatever the
// split, each block must be summed once, whole, and the result must have the serial bits.
// Lengths: below the pooled minimum, exactly at it, a few blocks with a short last one (the
// 9,600-cell pipe), and many blocks.
TEST(BlockedSums, PooledSumsHaveTheSerialBitsAndVisitEachBlockOnceWhole) {
    for (const std::uint64_t n : {std::uint64_t{5000}, kBlockedMinRows, std::uint64_t{9600}, std::uint64_t{100'003}}) {
        std::vector<double> x(n);
        for (std::uint64_t i = 0; i < n; ++i) x[i] = (static_cast<double>(i % 7) - 3.0) / static_cast<double>(i + 1);
        const std::uint64_t blocks = sum_block_count(n);
        std::vector<std::atomic<int>> visits(blocks);
        std::atomic<bool> split_block{false};
        auto body = [&](std::uint64_t start, std::uint64_t end, double* acc) {
            const std::uint64_t b = start / kSumBlock;
            if (start % kSumBlock != 0 || end != std::min(n, (b + 1) * kSumBlock)) split_block = true;
            visits[b].fetch_add(1);
            for (std::uint64_t i = start; i < end; ++i) {
                acc[0] += x[i];
                acc[1] += x[i] * x[i];
            }
        };
        BlockSums serial_scratch = make_block_sums(n, 2);
        BlockSums pooled_scratch = make_block_sums(n, 2);
        double serial[2] = {};
        double pooled[2] = {};
        blocked_sums(n, false, serial_scratch, 2, serial, body);
        for (auto& v : visits) v = 0;
        blocked_sums(n, true, pooled_scratch, 2, pooled, body);
        EXPECT_FALSE(split_block) << "n=" << n;
        for (std::uint64_t b = 0; b < blocks; ++b) EXPECT_EQ(visits[b].load(), 1) << "n=" << n << " block " << b;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(pooled[0]), std::bit_cast<std::uint64_t>(serial[0])) << "n=" << n;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(pooled[1]), std::bit_cast<std::uint64_t>(serial[1])) << "n=" << n;
    }
}

}  // namespace
}  // namespace varnok
