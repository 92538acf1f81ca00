#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "incompressible3d/channel_mesh.hpp"
#include "incompressible3d/channel_monitors.hpp"
#include "support/channel_params.hpp"

namespace varnok {
namespace {

using testing::coarse_schafer_params;

const Mesh3d& mesh_of(bool cylinder) {
    static const Mesh3d cyl = *schafer_cylinder_mesh(coarse_schafer_params());
    static const Mesh3d sq = *schafer_square_mesh(coarse_schafer_params());
    return cylinder ? cyl : sq;
}

using Field = std::function<double(const Vec3&)>;

Simple3dResult fields(const Mesh3d& m, const Field& u, const Field& v, const Field& w, const Field& p) {
    Simple3dResult r;
    for (const Vec3& c : m.cell_centre) {
        r.u.push_back(u(c));
        r.v.push_back(v(c));
        r.w.push_back(w(c));
        r.p.push_back(p(c));
    }
    return r;
}

const Field zero = [](const Vec3&) { return 0.0; };

TEST(SchaferCoefficients, ReferenceIsEvaluatedLeftToRight) {
    EXPECT_EQ(kSchaferReference, 0.0008200000000000002);
}

TEST(SchaferCoefficients, UniformPressureAtRestGivesNoForce) {
    for (bool cylinder : {true, false}) {
        const Mesh3d& m = mesh_of(cylinder);
        const SchaferMonitors s =
            schafer_coefficients(m, fields(m, zero, zero, zero, [](const Vec3&) { return 3.0; }), 0.001, cylinder);
        for (double x : {s.fd, s.fl, s.pressureDrag, s.viscousDrag}) EXPECT_NEAR(x, 0.0, 1e-14) << cylinder;
        for (double x : {s.cD, s.cL, s.cDp, s.cDv}) EXPECT_NEAR(x, 0.0, 1e-10) << cylinder;
        EXPECT_EQ(s.viscousDrag, 0.0);
        EXPECT_EQ(s.dP, 0.0);
        EXPECT_EQ(s.dP_cell, 0.0);
    }
}

// A pressure falling along x at rest: the obstacle feels G times its volume downstream, and
// the probes see G times the 0.1 between them; the viscous parts stay 0.
TEST(SchaferCoefficients, PressureGradientPushesTheObstacle) {
    const double g = 2.0;
    for (bool cylinder : {true, false}) {
        const Mesh3d& m = mesh_of(cylinder);
        const SchaferMonitors s = schafer_coefficients(
            m, fields(m, zero, zero, zero, [&](const Vec3& x) { return g * (2.5 - x[0]); }), 0.001, cylinder);
        const double area = cylinder ? M_PI * 0.05 * 0.05 : 0.01;
        EXPECT_NEAR(s.fd, g * area * 0.41, 0.1 * g * area * 0.41) << cylinder;
        EXPECT_EQ(s.fd, s.pressureDrag) << cylinder;
        EXPECT_EQ(s.cDv, 0.0);
        EXPECT_NEAR(s.fl, 0.0, 1e-12) << cylinder;
        EXPECT_NEAR(s.dP, g * 0.1, 0.02) << cylinder;
        EXPECT_GT(s.dP_cell, 0.0) << cylinder;
        EXPECT_NEAR(s.cD, s.fd / kSchaferReference, 1e-12);
    }
}

// Reversing the flow reverses the viscous forces and leaves the pressure parts alone.
TEST(SchaferCoefficients, ViscousPartsFollowTheVelocitySign) {
    const Field u = [](const Vec3& x) { return x[1] * (0.41 - x[1]) * x[2] * (0.41 - x[2]); };
    const Field v = [](const Vec3& x) { return 0.1 * x[0] * x[1]; };
    const Field w = [](const Vec3& x) { return 0.05 * x[2] * x[0]; };
    const Field p = [](const Vec3& x) { return 1.0 - 0.3 * x[0] + 0.1 * x[1]; };
    auto neg = [](const Field& f) { return Field([f](const Vec3& x) { return -f(x); }); };
    for (bool cylinder : {true, false}) {
        const Mesh3d& m = mesh_of(cylinder);
        const SchaferMonitors a = schafer_coefficients(m, fields(m, u, v, w, p), 0.01, cylinder);
        const SchaferMonitors b = schafer_coefficients(m, fields(m, neg(u), neg(v), neg(w), p), 0.01, cylinder);
        EXPECT_NE(a.viscousDrag, 0.0);
        EXPECT_EQ(b.viscousDrag, -a.viscousDrag);
        EXPECT_EQ(b.cDv, -a.cDv);
        EXPECT_EQ(b.pressureDrag, a.pressureDrag);
        EXPECT_EQ(b.dP, a.dP);
        EXPECT_EQ(b.dP_cell, a.dP_cell);
        EXPECT_NEAR(a.fd, a.pressureDrag + a.viscousDrag, 1e-15);
        EXPECT_NEAR(a.cD, a.cDp + a.cDv, 1e-12);
    }
}

TEST(SchaferCoefficients, ObstacleFaceSelection) {
    // Square: its four sides over the whole span and nothing of the floor or ceiling.
    const Mesh3d& sq = mesh_of(false);
    const std::vector<std::uint64_t> sf = schafer_obstacle_faces(sq, false);
    EXPECT_EQ(sf.size(), 4u * 8u * 8u);
    double side_area = 0.0;
    for (std::uint64_t f : sf) {
        EXPECT_EQ(sq.face_area[f][2], 0.0);
        side_area += vec3::norm(sq.face_area[f]);
    }
    EXPECT_NEAR(side_area, 0.4 * 0.41, 1e-12);
    // The span of the "100k" preset: its floor and ceiling layers are thinner than 0.01, so the
    // square's faces in them are left out.
    SchaferParams thin = coarse_schafer_params();
    thin.nZ = 20;
    const std::vector<double> zs = channel_distribution(20, 1.3);
    ASSERT_LT(zs[1], 0.01);
    ASSERT_GT(zs[2], 0.01);
    auto thin_mesh = schafer_square_mesh(thin);
    ASSERT_TRUE(thin_mesh.has_value());
    EXPECT_EQ(schafer_obstacle_faces(*thin_mesh, false).size(), 4u * 8u * 18u);

    // Cylinder: its 32 x 8 faces plus floor and ceiling faces of the ring, which carry no x or
    // y area.
    const Mesh3d& cy = mesh_of(true);
    std::uint64_t round = 0;
    for (std::uint64_t f : schafer_obstacle_faces(cy, true)) {
        const Vec3& s = cy.face_area[f];
        if (s[2] == 0.0) {
            ++round;
        } else {
            EXPECT_EQ(s[0], 0.0);
            EXPECT_EQ(s[1], 0.0);
        }
    }
    EXPECT_EQ(round, 32u * 8u);
}

TEST(SchaferCoefficients, ProbeUsesTheNearestFaceFirstOfEquals) {
    Mesh3d m;
    m.n_faces = 3;
    m.face_centre = {Vec3{1, 0, 0}, Vec3{-1, 0, 0}, Vec3{0, 3, 0}};
    m.face_owner = {1, 2, 0};
    m.cell_centre = {Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{-2, 0, 0}};
    const std::vector<double> p = {5.0, 7.0, 11.0};
    const std::vector<Vec3> gp = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 0}};
    const std::vector<std::uint64_t> faces = {0, 1, 2};
    EXPECT_EQ(nearest_obstacle_cell(faces, m, Vec3{0, 0, 0}), 1u);  // faces 0 and 1 tie
    EXPECT_EQ(probe_pressure(faces, m, p, gp, Vec3{0, 0, 0}), 7.0 - 2.0);
    EXPECT_EQ(nearest_obstacle_cell(faces, m, Vec3{0, 2.9, 0}), 0u);
    EXPECT_EQ(nearest_obstacle_cell({}, m, Vec3{0, 2.9, 0}), 0u);
}

}  // namespace
}  // namespace varnok
