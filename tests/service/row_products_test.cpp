#include "service/foundation/row_products.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace varnok {
namespace {

// The plain one-row-at-a-time sum whose bits the paired form must keep.
template <class T, class X>
T plain_row(const std::vector<std::uint64_t>& rs, const std::vector<std::uint32_t>& col, const std::vector<T>& d,
            const std::vector<T>& off, const std::vector<X>& x, std::uint64_t i) {
    T y = d[i] * static_cast<T>(x[i]);
    for (std::uint64_t k = rs[i]; k < rs[i + 1]; ++k) y -= off[k] * static_cast<T>(x[col[k]]);
    return y;
}

// Rows of lengths 0 to 7 in an irregular order, values whose sums round differently in
// another order, and every start and end parity.
template <class T, class X>
void expect_same_bits_as_plain_rows() {
    const std::uint64_t n = 23;
    std::vector<std::uint64_t> rs{0};
    std::vector<std::uint32_t> col;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t len = (i * 5 + 3) % 8;
        for (std::uint64_t k = 0; k < len; ++k) col.push_back(static_cast<std::uint32_t>((i + 3 * k + 1) % n));
        rs.push_back(col.size());
    }
    std::vector<T> d(n), off(col.size());
    std::vector<X> x(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        d[i] = static_cast<T>(1.0 + 1e-3 * static_cast<double>(i));
        x[i] = static_cast<X>(std::sin(static_cast<double>(i)) * std::pow(10.0, static_cast<double>(i % 7) - 3.0));
    }
    for (std::size_t k = 0; k < off.size(); ++k) off[k] = static_cast<T>(0.1 + std::cos(static_cast<double>(k)));
    for (std::uint64_t first = 0; first < 3; ++first) {
        for (std::uint64_t end = n - 2; end <= n; ++end) {
            std::vector<T> y(n, T(-7));
            std::vector<std::uint64_t> order;
            row_products(rs.data(), col.data(), d.data(), off.data(), x.data(), first, end,
                         [&](std::uint64_t i, T v) {
                             order.push_back(i);
                             y[i] = v;
                         });
            ASSERT_EQ(order.size(), end - first);
            for (std::uint64_t i = first; i < end; ++i) {
                EXPECT_EQ(order[i - first], i);
                const T want = plain_row(rs, col, d, off, x, i);
                EXPECT_EQ(std::memcmp(&y[i], &want, sizeof(T)), 0) << "row " << i;
            }
        }
    }
}

TEST(RowProducts, SameBitsAsOneRowAtATime) {
    expect_same_bits_as_plain_rows<double, double>();
    expect_same_bits_as_plain_rows<float, float>();
    expect_same_bits_as_plain_rows<float, double>();
}

TEST(RowProducts, NonFiniteEntriesReachTheirRowsOnly) {
    // Rows 0 and 1 are paired and row 2 is the odd one out; rows 1 and 2 read the infinite
    // entry, row 0 does not.
    const std::vector<std::uint64_t> rs{0, 1, 3, 4};
    const std::vector<std::uint32_t> col{1, 0, 2, 1};
    const std::vector<double> d{2.0, 2.0, 2.0}, off{1.0, 1.0, 1.0, 1.0};
    const std::vector<double> x{1.0, 1.0, -std::numeric_limits<double>::infinity()};
    std::vector<double> y(3);
    row_products(rs.data(), col.data(), d.data(), off.data(), x.data(), 0, 3,
                 [&](std::uint64_t i, double v) { y[i] = v; });
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], std::numeric_limits<double>::infinity());
    EXPECT_EQ(y[2], -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace varnok
