#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "flow2d/euler_gradient.hpp"
#include "support/mesh2d_gen.hpp"

namespace varnok {
namespace {

struct Geometry {
    std::vector<double> nx, ny, area;
    std::vector<EulerBcKind> kind;
};

Geometry geometry(const Mesh2d& m, EulerBcKind boundary) {
    Geometry g;
    for (std::size_t f = 0; f < m.nFaces; ++f) {
        const double a = std::hypot(m.sx[f], m.sy[f]);
        g.area.push_back(a);
        g.nx.push_back(m.sx[f] / a);
        g.ny.push_back(m.sy[f] / a);
        g.kind.push_back(m.neigh[f] >= 0 ? EulerBcKind::Interior : boundary);
    }
    return g;
}

bool touches_boundary(const Mesh2d& m, std::size_t c) {
    for (std::size_t f = 0; f < m.nFaces; ++f)
        if (m.neigh[f] < 0 && static_cast<std::size_t>(m.owner[f]) == c) return true;
    return false;
}

TEST(EulerGradient, LinearFieldIsExactAwayFromBoundaries) {
    const Mesh2d m = gen::rect_mesh(5, 4, 2.5, 1.0);
    const Geometry g = geometry(m, EulerBcKind::Wall);
    std::vector<double> phi(m.nCells);
    for (std::size_t c = 0; c < m.nCells; ++c) phi[c] = 2.0 * m.cx[c] - 3.0 * m.cy[c] + 7.0;
    std::vector<double> gx(m.nCells, 9.0), gy(m.nCells, 9.0);
    green_gauss_gradient_2d(m, g.kind, g.nx, g.ny, g.area, phi, {}, gx, gy);
    int interior = 0;
    for (std::size_t c = 0; c < m.nCells; ++c) {
        if (touches_boundary(m, c)) continue;
        ++interior;
        EXPECT_NEAR(gx[c], 2.0, 1e-12);
        EXPECT_NEAR(gy[c], -3.0, 1e-12);
    }
    EXPECT_EQ(interior, 6);

    // With the exact field as ghost values on far-field faces, boundary cells get it too.
    const Geometry far = geometry(m, EulerBcKind::FarField);
    std::vector<double> ghost(m.nFaces, 0.0);
    for (std::size_t f = 0; f < m.nFaces; ++f) ghost[f] = 2.0 * m.fx[f] - 3.0 * m.fy[f] + 7.0;
    green_gauss_gradient_2d(m, far.kind, far.nx, far.ny, far.area, phi, ghost, gx, gy);
    for (std::size_t c = 0; c < m.nCells; ++c) {
        EXPECT_NEAR(gx[c], 2.0, 1e-12);
        EXPECT_NEAR(gy[c], -3.0, 1e-12);
    }
}

TEST(EulerGradient, UniformFieldHasZeroGradientAtWalls) {
    const Mesh2d m = gen::quad_mesh(3, 3, [](int i, int j) { return gen::Point{i + 0.2 * j, j + 0.1 * i * i}; });
    const Geometry g = geometry(m, EulerBcKind::Wall);
    const std::vector<double> phi(m.nCells, 4.5);
    // Ghost values on wall faces must be ignored.
    const std::vector<double> ghost(m.nFaces, 100.0);
    std::vector<double> gx(m.nCells), gy(m.nCells);
    green_gauss_gradient_2d(m, g.kind, g.nx, g.ny, g.area, phi, ghost, gx, gy);
    for (std::size_t c = 0; c < m.nCells; ++c) {
        EXPECT_NEAR(gx[c], 0.0, 1e-12);
        EXPECT_NEAR(gy[c], 0.0, 1e-12);
    }
}

// A 3x1 strip with one variable peaking in the middle cell.
struct Strip {
    Mesh2d m = gen::rect_mesh(3, 1, 3.0, 1.0);
    std::array<std::vector<double>, kVars> state;
    std::array<std::vector<double>, kVars> gx, gy, psi;
    LimiterBounds bounds;
    Geometry g = geometry(m, EulerBcKind::Wall);

    Strip() {
        for (int k = 0; k < kVars; ++k) {
            state[k].assign(3, 1.0);
            gx[k].assign(3, 0.0);
            gy[k].assign(3, 0.0);
            psi[k].assign(3, -1.0);
            bounds.lo[k].assign(3, 0.0);
            bounds.hi[k].assign(3, 0.0);
        }
    }
    CellVars view(const std::array<std::vector<double>, kVars>& a) const { return {a[0], a[1], a[2], a[3]}; }
    void limit(LimiterKind kind) {
        const std::vector<double> none(m.nFaces, 0.0);
        build_limiter_bounds(m, g.kind, view(state), {none, none, none, none}, bounds);
        limit_gradients_2d(m, view(state), view(gx), view(gy), bounds, {psi[0], psi[1], psi[2], psi[3]}, kind);
    }
};

TEST(EulerLimiter, BoundsCoverNeighboursAndGhostsButNotWalls) {
    Strip s;
    s.state[0] = {1.0, 3.0, 2.0};
    s.g.kind.back() = EulerBcKind::FarField;  // a top face of cell 2
    std::vector<double> ghost(s.m.nFaces, 0.5);
    ghost.back() = 9.0;
    const std::size_t owner = static_cast<std::size_t>(s.m.owner.back());
    build_limiter_bounds(s.m, s.g.kind, s.view(s.state), {ghost, ghost, ghost, ghost}, s.bounds);
    EXPECT_EQ(s.bounds.lo[0][0], 1.0);
    EXPECT_EQ(s.bounds.hi[0][0], 3.0);
    EXPECT_EQ(s.bounds.lo[0][1], 1.0);
    EXPECT_EQ(s.bounds.hi[0][1], 3.0);
    EXPECT_EQ(s.bounds.hi[0][owner], 9.0);
    // The 0.5 ghost values sit on wall faces and must not enter.
    EXPECT_EQ(s.bounds.lo[1][owner], 1.0);
    EXPECT_EQ(s.bounds.hi[1][owner], 9.0);
    EXPECT_EQ(s.bounds.lo[1][0], 1.0);
}

TEST(EulerLimiter, ExtremumCellIsLimited) {
    struct Case {
        LimiterKind kind;
        const char* name;
    } cases[] = {{LimiterKind::BarthJespersen, "Barth-Jespersen"}, {LimiterKind::Venkatakrishnan, "Venkatakrishnan"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strip s;
        s.state[3] = {100.0, 200.0, 100.0};  // pressure peaks in cell 1
        s.gx[3] = {0.0, 50.0, 0.0};
        s.limit(c.kind);
        // Cell 1 is its stencil's maximum: the face where the slope rises allows no rise.
        const double d2 = 25.0;  // 50 * 0.5 to the right face
        if (c.kind == LimiterKind::BarthJespersen) {
            EXPECT_EQ(s.psi[3][1], 0.0);
        } else {
            const double range = 100.0;
            const double eps2 = 0.2 * 0.2 * range * range;
            EXPECT_DOUBLE_EQ(s.psi[3][1], eps2 / (2.0 * d2 * d2 + eps2));
        }
        // Cells whose gradient projects to nothing keep the factor 1.
        EXPECT_EQ(s.psi[3][0], 1.0);
        EXPECT_EQ(s.psi[0][1], 1.0);
    }
}

TEST(EulerLimiter, MonotoneSlopeWithinBoundsKeepsFactorOne) {
    Strip s;
    s.state[0] = {1.0, 2.0, 3.0};
    s.gx[0] = {0.0, 1.0, 0.0};
    s.limit(LimiterKind::BarthJespersen);
    EXPECT_EQ(s.psi[0][1], 1.0);
    // A slope twice as steep overshoots the neighbours by a factor two.
    s.gx[0] = {0.0, 4.0, 0.0};
    s.limit(LimiterKind::BarthJespersen);
    EXPECT_DOUBLE_EQ(s.psi[0][1], 0.5);
}

}  // namespace
}  // namespace varnok
