// ctest-labels: concurrency
#include "service/foundation/amg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/pool_environment.hpp"

namespace varnok {
namespace {

// A symmetric system in the solver's storage: row i reads diag[i] x[i] - sum offDiag[k] x[columns[k]].
struct Matrix {
    std::vector<std::uint64_t> rowStart{0};
    std::vector<std::uint32_t> columns;
    std::vector<double> diag, offDiag;
    SparseView view() const { return SparseView{rowStart, columns, diag, offDiag}; }
    std::uint64_t rows() const { return diag.size(); }
};

// Builds the matrix from symmetric couplings (i, j, c), with `shift` added to every diagonal
// beyond the sum of its row's couplings.
struct Coupling {
    std::uint32_t i, j;
    double c;
};

Matrix from_couplings(std::uint64_t n, const std::vector<Coupling>& couplings, double shift) {
    std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(n);
    for (const Coupling& e : couplings) {
        rows[e.i].push_back({e.j, e.c});
        rows[e.j].push_back({e.i, e.c});
    }
    Matrix m;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::sort(rows[i].begin(), rows[i].end());
        double d = shift;
        for (const auto& [j, c] : rows[i]) {
            m.columns.push_back(j);
            m.offDiag.push_back(c);
            d += c;
        }
        m.diag.push_back(d);
        m.rowStart.push_back(m.columns.size());
    }
    return m;
}

// A grid of nx by ny by nz cells with couplings cx, cy, cz between neighbours along each axis.
struct Grid {
    std::uint32_t nx, ny, nz;
    double cx, cy, cz;
    std::uint32_t at(std::uint32_t x, std::uint32_t y, std::uint32_t z) const { return (z * ny + y) * nx + x; }
};

Matrix grid_matrix(const Grid& g, double shift) {
    std::vector<Coupling> couplings;
    for (std::uint32_t z = 0; z < g.nz; ++z)
        for (std::uint32_t y = 0; y < g.ny; ++y)
            for (std::uint32_t x = 0; x < g.nx; ++x) {
                if (x + 1 < g.nx) couplings.push_back({g.at(x, y, z), g.at(x + 1, y, z), g.cx});
                if (y + 1 < g.ny) couplings.push_back({g.at(x, y, z), g.at(x, y + 1, z), g.cy});
                if (z + 1 < g.nz) couplings.push_back({g.at(x, y, z), g.at(x, y, z + 1), g.cz});
            }
    return from_couplings(std::uint64_t{g.nx} * g.ny * g.nz, couplings, shift);
}

// A grid whose values are held fixed beyond its x = 0 face, as a pressure correction is at an
// outlet: definite, but only just, so the coarse levels carry the slow error.
Matrix held_grid_matrix(const Grid& g) {
    Matrix m = grid_matrix(g, 0.0);
    for (std::uint32_t z = 0; z < g.nz; ++z)
        for (std::uint32_t y = 0; y < g.ny; ++y) m.diag[g.at(0, y, z)] += 2.0 * g.cx;
    return m;
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

double largest(const std::vector<double>& v) {
    double m = 0.0;
    for (const double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// One cycle z = M^-1 r; `sum` receives the r . z that the cycle returns.
std::vector<double> apply(AmgHierarchy& h, const std::vector<double>& r, bool parallel = false,
                          double* sum = nullptr) {
    std::vector<double> z(r.size(), 0.0);
    BlockSums sums = make_block_sums(r.size(), 1);
    const double rz = amg_apply(h, r, largest(r), z, sums, parallel);
    if (sum != nullptr) *sum = rz;
    return z;
}

std::vector<double> wave(std::uint64_t n, double k) {
    std::vector<double> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = std::sin(k * static_cast<double>(i)) + 0.3 * std::cos(0.7 * k * i * i);
    return v;
}

// The rows of each aggregate of a level.
std::vector<std::vector<std::uint32_t>> aggregates_of(const AmgLevel& l) {
    std::vector<std::vector<std::uint32_t>> groups(l.memberStart.size() - 1);
    for (std::uint64_t i = 0; i < l.aggregate.size(); ++i) {
        if (l.aggregate[i] != kNone) groups[l.aggregate[i]].push_back(i);
    }
    return groups;
}

TEST(AmgHierarchy, AggregatesFollowTheStrongDirectionAndQuarterEachLevel) {
    // Isotropic couplings, and couplings ten times stronger along z (flat cells): in the
    // second case an aggregate must not reach across to another z line, or the coarse level
    // would miss the errors that the smoother leaves along z.
    struct Case {
        Grid g;
        bool along_z;
    };
    const Case cases[] = {{{24, 24, 24, 1.0, 1.0, 1.0}, false}, {{24, 24, 24, 1.0, 1.0, 10.0}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.g.cz));
        const Matrix m = grid_matrix(c.g, 0.0);
        AmgHierarchy h;
        ASSERT_TRUE(amg_refresh(h, m.view(), false));
        ASSERT_GE(h.levels.size(), 3u);
        const std::vector<std::vector<std::uint32_t>> groups = aggregates_of(h.levels[0]);
        std::vector<int> seen(m.rows(), 0);
        for (const auto& group : groups) {
            ASSERT_FALSE(group.empty());
            EXPECT_LE(group.size(), 9u);
            for (const std::uint32_t i : group) ++seen[i];
            if (c.along_z) {
                std::set<std::uint32_t> lines;
                for (const std::uint32_t i : group) lines.insert(i % (c.g.nx * c.g.ny));
                EXPECT_EQ(lines.size(), 1u);
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(m.rows()));
        // Each level about a quarter of the one above, down to a level the dense factor takes.
        for (std::size_t l = 0; l + 1 < h.levels.size(); ++l) {
            const double fine = l == 0 ? static_cast<double>(m.rows()) : static_cast<double>(h.levels[l].diag.size());
            const double coarse = static_cast<double>(h.levels[l + 1].diag.size());
            EXPECT_GT(fine / coarse, 3.0) << "level " << l;
            EXPECT_LT(fine / coarse, 6.0) << "level " << l;
        }
        EXPECT_FALSE(h.dense.empty());
    }
}

// A grid with islands that coarsen to groups without neighbours (pairs and a short chain) and
// rows without any coupling, each with a diagonal surplus as an outlet gives it.
Matrix grid_with_islands(const Grid& g) {
    const Matrix grid = grid_matrix(g, 0.0);
    std::vector<Coupling> couplings;
    for (std::uint32_t i = 0; i < grid.rows(); ++i) {
        for (std::uint64_t k = grid.rowStart[i]; k < grid.rowStart[i + 1]; ++k) {
            if (grid.columns[k] > i) couplings.push_back({i, grid.columns[k], grid.offDiag[k]});
        }
    }
    auto n = static_cast<std::uint32_t>(grid.rows());
    for (int pair = 0; pair < 6; ++pair, n += 2) couplings.push_back({n, n + 1, 3.0});
    for (int link = 0; link < 5; ++link, ++n) couplings.push_back({n, n + 1, 1.0 + link});
    ++n;
    n += 3;  // rows with no couplings at all
    Matrix m = from_couplings(n, couplings, 0.0);
    for (std::uint64_t i = grid.rows(); i < n; ++i) m.diag[i] += m.diag[i] == 0.0 ? 1.0 : 0.01;
    return m;
}

TEST(AmgHierarchy, StaysSymmetricAndPositiveOnIslandsAndLoneRows) {
    // Conjugate gradients need M^-1 symmetric and positive definite whatever the pattern.
    const Matrix m = grid_with_islands({16, 12, 10, 1.0, 2.0, 0.5});
    AmgHierarchy h;
    ASSERT_TRUE(amg_refresh(h, m.view(), false));
    ASSERT_GE(h.levels.size(), 3u);
    const std::uint64_t n = m.rows();
    for (std::uint64_t i = n - 3; i < n; ++i) EXPECT_EQ(h.levels[0].aggregate[i], kNone);
    const std::vector<double> u = wave(n, 0.37), v = wave(n, 1.91);
    const std::vector<double> mu = apply(h, u), mv = apply(h, v);
    EXPECT_NEAR(dot(u, mv), dot(v, mu), 1e-5 * std::sqrt(dot(u, mu) * dot(v, mv)));
    EXPECT_GT(dot(u, mu), 0.0);
    EXPECT_GT(dot(v, mv), 0.0);
}

TEST(AmgHierarchy, PinnedRowJoinsNoAggregate) {
    // Row 0 reads x[0] = b[0] while its neighbours keep their entries in its column: it must
    // not be pulled into a neighbour's aggregate through those entries.
    Matrix m = grid_matrix({12, 12, 12, 1.0, 1.0, 1.0}, 0.0);
    for (std::uint64_t k = m.rowStart[0]; k < m.rowStart[1]; ++k) m.offDiag[k] = 0.0;
    m.diag[0] = 1.0;
    AmgHierarchy h;
    ASSERT_TRUE(amg_refresh(h, m.view(), false));
    EXPECT_EQ(h.levels[0].aggregate[0], kNone);
    for (std::uint64_t i = 1; i < m.rows(); ++i) ASSERT_NE(h.levels[0].aggregate[i], kNone) << i;
}

TEST(AmgHierarchy, RefusesRowsWithoutAPositiveDiagonal) {
    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Matrix m = grid_matrix({8, 8, 8, 1.0, 1.0, 1.0}, 0.0);
        m.diag[77] = bad;
        AmgHierarchy h;
        EXPECT_FALSE(amg_refresh(h, m.view(), false)) << bad;
    }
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
        const Matrix g = held_grid_matrix(Grid{c.nx, c.ny, c.nz, c.cx, c.cy, c.cz});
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
