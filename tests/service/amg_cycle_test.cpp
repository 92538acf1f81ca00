// ctest-labels: concurrency
#include "service/foundation/amg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pool_environment.hpp"

namespace varnok {
namespace {

// A diffusion matrix on an nx x ny x nz grid with couplings cx, cy, cz along the axes, held at
// a fixed value beyond the x = 0 face so that it is definite.
struct Grid {
    std::vector<std::uint64_t> rowStart{0};
    std::vector<std::uint32_t> columns;
    std::vector<double> diag, offDiag;
    SparseView view() const { return SparseView{rowStart, columns, diag, offDiag}; }
};

Grid grid(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz, double cx, double cy, double cz) {
    Grid g;
    auto id = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k) { return (k * ny + j) * nx + i; };
    for (std::uint32_t k = 0; k < nz; ++k) {
        for (std::uint32_t j = 0; j < ny; ++j) {
            for (std::uint32_t i = 0; i < nx; ++i) {
                double d = i == 0 ? 2.0 * cx : 0.0;
                auto add = [&](std::uint32_t col, double c) {
                    g.columns.push_back(col);
                    g.offDiag.push_back(c);
                    d += c;
                };
                // Ascending column order, as the pattern keeps its rows.
                if (k > 0) add(id(i, j, k - 1), cz);
                if (j > 0) add(id(i, j - 1, k), cy);
                if (i > 0) add(id(i - 1, j, k), cx);
                if (i + 1 < nx) add(id(i + 1, j, k), cx);
                if (j + 1 < ny) add(id(i, j + 1, k), cy);
                if (k + 1 < nz) add(id(i, j, k + 1), cz);
                g.diag.push_back(d);
                g.rowStart.push_back(g.columns.size());
            }
        }
    }
    return g;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

std::vector<double> apply(AmgHierarchy& h, const std::vector<double>& r, bool parallel, double* sum = nullptr) {
    double largest = 0.0;
    for (const double v : r) largest = std::max(largest, std::fabs(v));
    std::vector<double> z(r.size());
    BlockSums sums = make_block_sums(r.size(), 3);
    const double rz = amg_apply(h, r, largest, z, sums, parallel);
    if (sum != nullptr) *sum = rz;
    return z;
}

// Conjugate gradients need the cycle to be one symmetric positive definite operator: the
// post-smoothing the adjoint of the pre-smoothing on every level, the W-cycle's two coarse
// passes alike. In single precision the symmetry holds to rounding. Hierarchies: the dense
// factor alone, a few levels, and a deep one with each coarse smoothing, of rows below and
// above the pooled sizes and of strongly stretched couplings.
TEST(AmgCycle, IsSymmetricPositiveAndTheSameOnOneThreadAndMany) {
    struct Case {
        std::uint32_t nx, ny, nz;
        double cx, cy, cz;
        int light;  // -1: as built; else the coarse smoothing forced to one step (1) or two (0)
    };
    const Case cases[] = {
        {6, 6, 5, 1.0, 1.0, 1.0, -1},
        {16, 12, 12, 1.0, 0.2, 3.0, -1},
        {40, 24, 24, 1.0, 0.1, 4.0, 0},
        {40, 24, 24, 1.0, 0.1, 4.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz) + " light " +
                     std::to_string(c.light));
        const Grid g = grid(c.nx, c.ny, c.nz, c.cx, c.cy, c.cz);
        const std::size_t n = g.diag.size();
        AmgHierarchy serial, pooled;
        ASSERT_TRUE(amg_refresh(serial, g.view(), false));
        ASSERT_TRUE(amg_refresh(pooled, g.view(), true));
        if (c.light >= 0) serial.lightCoarse = pooled.lightCoarse = c.light == 1;
        if (n > 10000) {
            ASSERT_GT(serial.levels.size(), 3u);
        }

        std::vector<double> smooth(n), rough(n), mixed(n);
        for (std::size_t i = 0; i < n; ++i) {
            smooth[i] = std::sin(0.01 * static_cast<double>(i)) + 0.3;
            rough[i] = (i % 2 == 0 ? 1.0 : -1.0) * (1.0 + 0.5 * std::cos(0.7 * static_cast<double>(i)));
            mixed[i] = 1e-3 * std::cos(0.37 * static_cast<double>(i)) + (i % 97 == 0 ? 5e-3 : 0.0);
        }
        const std::vector<double>* vectors[] = {&smooth, &rough, &mixed};
        std::vector<std::vector<double>> images;
        for (const std::vector<double>* v : vectors) {
            double sum = 0.0;
            images.push_back(apply(serial, *v, false, &sum));
            EXPECT_EQ(images.back(), apply(pooled, *v, true));
            const double direct = dot(*v, images.back());
            EXPECT_GT(direct, 0.0);
            EXPECT_NEAR(sum, direct, 1e-12 * std::fabs(direct));
        }
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = a + 1; b < 3; ++b) {
                const double ab = dot(*vectors[a], images[b]);
                const double ba = dot(*vectors[b], images[a]);
                const double scale = std::sqrt(dot(*vectors[a], images[a]) * dot(*vectors[b], images[b]));
                EXPECT_LT(std::fabs(ab - ba), 1e-5 * scale) << a << " " << b;
            }
        }
    }
}

}  // namespace
}  // namespace varnok
