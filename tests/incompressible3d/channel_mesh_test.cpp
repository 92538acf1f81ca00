#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "incompressible3d/channel_mesh.hpp"
#include "support/channel_params.hpp"

namespace varnok {
namespace {

using testing::coarse_schafer_params;

std::vector<double> intervals(const std::vector<double>& v) {
    std::vector<double> d;
    for (std::size_t i = 0; i + 1 < v.size(); ++i) d.push_back(v[i + 1] - v[i]);
    return d;
}

TEST(ChannelCoordinates, GradedSpacing) {
    const std::vector<double> fine_end = graded_spacing(0.0, 0.45, 12, 1.25, true);
    ASSERT_EQ(fine_end.size(), 13u);
    EXPECT_EQ(fine_end.front(), 0.0);
    EXPECT_EQ(fine_end.back(), 0.45);
    const std::vector<double> d = intervals(fine_end);
    for (std::size_t i = 0; i + 1 < d.size(); ++i) EXPECT_NEAR(d[i] / d[i + 1], 1.25, 1e-9) << i;

    const std::vector<double> grow = intervals(graded_spacing(0.55, 2.5, 6, 1.25, false));
    for (std::size_t i = 0; i + 1 < grow.size(); ++i) EXPECT_NEAR(grow[i + 1] / grow[i], 1.25, 1e-9) << i;

    // Descending ends and the lower ratio bound.
    const std::vector<double> down = graded_spacing(1.0, 0.0, 4, 2.0, false);
    const std::vector<double> want = {1.0, 1.0 - 1.0 / 15, 1.0 - 3.0 / 15, 1.0 - 7.0 / 15, 0.0};
    ASSERT_EQ(down.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(down[i], want[i], 1e-15) << i;
    EXPECT_EQ(down.back(), 0.0);
    EXPECT_EQ(graded_spacing(0.0, 1.0, 5, 1.0, false), graded_spacing(0.0, 1.0, 5, 1.0001, false));
    EXPECT_EQ(graded_spacing(0.0, 1.0, 5, std::nan(""), true), graded_spacing(0.0, 1.0, 5, 1.0001, true));
    EXPECT_EQ(graded_spacing(0.2, 0.7, 0, 1.3, true), (std::vector<double>{0.2, 0.7}));
    EXPECT_EQ(graded_spacing(0.2, 0.7, 1, 1.3, true), (std::vector<double>{0.2, 0.7}));
}

TEST(ChannelCoordinates, SpanDistributionIsMirrored) {
    const std::vector<double> z = channel_distribution(12, 1.3);
    ASSERT_EQ(z.size(), 13u);
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[6], 0.205);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(z[12 - j], 0.41 - z[j]) << j;
    EXPECT_NEAR(z[1], 0.3 * 0.205 / (std::pow(1.3, 6) - 1.0), 1e-15);
    EXPECT_NEAR(z[1], 0.016071, 1e-6);
    EXPECT_EQ(channel_distribution(2, 1.3), (std::vector<double>{0.0, 0.205, 0.41}));
    EXPECT_EQ(linspace_points(0.4, 0.6, 4, 1, 3), (std::vector<double>{1 * 0.2 / 4 + 0.4, 2 * (0.6 - 0.4) / 4 + 0.4,
                                                                          3 * (0.6 - 0.4) / 4 + 0.4}));
}

TEST(ChannelMesh, RejectsCountsItCannotBuild) {
    const std::string square = "schafer square mesh needs even n_z and n_ang divisible by 4";
    const std::string cylinder = "schafer cylinder mesh needs n_ang divisible by 4 and even n_z";
    struct Case {
        std::uint64_t nAng, nRad, nZ;
        bool square_ok, cylinder_ok;
    };
    const std::vector<Case> cases = {
        {4, 6, 8, false, false},  {10, 6, 8, false, false}, {30, 6, 8, false, false},
        {32, 6, 0, false, false}, {32, 6, 7, false, false}, {32, 1, 8, true, false},
        {12, 2, 2, true, true},
    };
    for (const Case& c : cases) {
        SchaferParams p = coarse_schafer_params();
        p.nAng = c.nAng;
        p.nRad = c.nRad;
        p.nZ = c.nZ;
        auto sq = schafer_square_mesh(p);
        auto cy = schafer_cylinder_mesh(p);
        EXPECT_EQ(sq.has_value(), c.square_ok) << c.nAng << " " << c.nRad << " " << c.nZ;
        EXPECT_EQ(cy.has_value(), c.cylinder_ok) << c.nAng << " " << c.nRad << " " << c.nZ;
        if (!sq) {
            EXPECT_EQ(sq.error(), square);
        }
        if (!cy) {
            EXPECT_EQ(cy.error(), cylinder);
        }
    }
    SchaferParams huge = coarse_schafer_params();
    huge.nUp = 4000000000ULL;
    auto big = schafer_square_mesh(huge);
    ASSERT_FALSE(big.has_value());
    EXPECT_NE(big.error().find("does not fit in memory"), std::string::npos) << big.error();
}

struct MeshFacts {
    std::uint64_t cells = 0;
    std::array<std::uint64_t, 6> kinds{};
    double volume = 0.0;
    double inlet_area = 0.0;
    double outlet_area = 0.0;
};

MeshFacts facts(const Mesh3d& m) {
    MeshFacts f;
    f.cells = m.n_cells;
    for (double v : m.cell_volume) f.volume += v;
    for (std::uint64_t i = 0; i < m.n_faces; ++i) {
        f.kinds[static_cast<int>(m.face_kind[i])]++;
        if (m.face_kind[i] == FaceKind::inlet) f.inlet_area += vec3::norm(m.face_area[i]);
        if (m.face_kind[i] == FaceKind::outlet) f.outlet_area += vec3::norm(m.face_area[i]);
    }
    return f;
}

TEST(ChannelMesh, SquareMeshCountsKindsAndVolume) {
    auto m = schafer_square_mesh(coarse_schafer_params());
    ASSERT_TRUE(m.has_value()) << m.error();
    const MeshFacts f = facts(*m);
    EXPECT_EQ(f.cells, 8u * (30u * 16u - 8u * 8u));
    EXPECT_EQ(f.cells, static_cast<std::uint64_t>(schafer_cell_count(coarse_schafer_params(), false)));
    EXPECT_EQ(m->points.size(), 31u * 17u * 9u);  // obstacle points included
    EXPECT_EQ(f.kinds[4] + f.kinds[5], 0u);
    EXPECT_EQ(f.kinds[1], 16u * 8u);
    EXPECT_EQ(f.kinds[2], 16u * 8u);
    EXPECT_NEAR(f.volume, 2.5 * 0.41 * 0.41 - 0.1 * 0.1 * 0.41, 1e-12);
    EXPECT_NEAR(f.inlet_area, 0.41 * 0.41, 1e-12);
    EXPECT_NEAR(f.outlet_area, 0.41 * 0.41, 1e-12);
    EXPECT_LT(closure_error(*m), 1e-9);
}

TEST(ChannelMesh, FinePresetSizes) {
    SchaferParams fine;  // the defaults are the "fine" row
    auto sq = schafer_square_mesh(fine);
    ASSERT_TRUE(sq.has_value()) << sq.error();
    EXPECT_EQ(sq->n_cells, 12u * (52u * 28u - 16u * 16u));
    EXPECT_EQ(sq->points.size(), 53u * 29u * 13u);
    auto cy = schafer_cylinder_mesh(fine);
    ASSERT_TRUE(cy.has_value()) << cy.error();
    EXPECT_EQ(cy->n_cells, 12u * (10u * 64u + 52u * 28u - 16u * 16u));
}

TEST(ChannelMesh, CylinderOGridWeldsToTheBlocks) {
    const SchaferParams p = coarse_schafer_params();
    auto m = schafer_cylinder_mesh(p);
    ASSERT_TRUE(m.has_value()) << m.error();
    const MeshFacts f = facts(*m);
    EXPECT_EQ(f.cells, 8u * (6u * 32u + 30u * 16u - 8u * 8u));
    EXPECT_EQ(f.kinds[4] + f.kinds[5], 0u);
    EXPECT_NEAR(f.inlet_area, 0.41 * 0.41, 1e-12);
    EXPECT_NEAR(f.outlet_area, 0.41 * 0.41, 1e-12);
    // Every point is used by some face (the O-grid's outer ring merged with the blocks' points),
    // and no two points share a weld key.
    std::vector<char> used(m->points.size(), 0);
    for (std::uint64_t v : m->face_vertices) used[v] = 1;
    for (std::size_t i = 0; i < used.size(); ++i) EXPECT_TRUE(used[i]) << "point " << i;
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> keys;
    for (const Vec3& pt : m->points) {
        const WeldKey k = weld_key(pt);
        EXPECT_TRUE(keys.insert({k.x, k.y, k.z}).second);
    }
    // Ring 0 lies on the radius-0.05 circle; the fluid volume is the channel less the polygon
    // through those points.
    std::uint64_t on_circle = 0;
    std::vector<std::pair<double, Vec3>> floor_ring;
    for (const Vec3& pt : m->points) {
        const double r = std::hypot(pt[0] - 0.5, pt[1] - 0.2);
        if (std::fabs(r - 0.05) >= 1e-12) continue;
        ++on_circle;
        if (pt[2] == 0.0) floor_ring.push_back({std::atan2(pt[1] - 0.2, pt[0] - 0.5), pt});
    }
    EXPECT_EQ(on_circle, 32u * 9u);
    ASSERT_EQ(floor_ring.size(), 32u);
    std::sort(floor_ring.begin(), floor_ring.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double polygon = 0.0;
    for (std::size_t i = 0; i < 32; ++i) {
        const Vec3& a = floor_ring[i].second;
        const Vec3& b = floor_ring[(i + 1) % 32].second;
        polygon += 0.5 * (a[0] * b[1] - b[0] * a[1]);
    }
    EXPECT_NEAR(f.volume, (2.5 * 0.41 - polygon) * 0.41, 1e-12);
    EXPECT_LT(closure_error(*m), 1e-9);
}

TEST(ChannelMesh, FaceKindsFollowTheFaceCentre) {
    Mesh3d m;
    m.n_faces = 5;
    m.face_neighbour = {3, -1, -1, -1, -1};
    m.face_centre = {Vec3{0, 0, 0}, Vec3{0, 1, 1}, Vec3{2.5, 0, 0}, Vec3{1.0, 0, 0}, Vec3{std::nan(""), 0, 0}};
    m.face_kind.assign(5, FaceKind::symmetry);
    channel_face_kinds(m);
    EXPECT_EQ(m.face_kind, (std::vector<FaceKind>{FaceKind::interior, FaceKind::inlet, FaceKind::outlet,
                                                  FaceKind::wall, FaceKind::wall}));
}

TEST(ChannelMesh, WeldKeysRoundHalfAwayAndSaturate) {
    const WeldKey k = weld_key({1.5e-9, -2.5e-9, 1e300});
    EXPECT_EQ(k.x, 2);
    EXPECT_EQ(k.y, -3);
    EXPECT_EQ(k.z, std::numeric_limits<std::int64_t>::max());
    const WeldKey n = weld_key({std::nan(""), -1e300, 0.0});
    EXPECT_EQ(n.x, 0);
    EXPECT_EQ(n.y, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace varnok
