#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "flow2d/euler_bc.hpp"
#include "support/mesh2d_gen.hpp"

namespace varnok {
namespace {

constexpr double kGamma = 1.4;
constexpr double kR = 287.06;

using gen::bc;

// Index of the first boundary face of a zone of the generated 3x2 rectangle.
std::size_t first_face(const Mesh2d& m, int zone) {
    for (std::size_t f = 0; f < m.nFaces; ++f)
        if (m.neigh[f] < 0 && m.faceEdge[f] == zone) return f;
    return m.nFaces;
}

TEST(EulerBoundarySetup, MatchesZonesToRecords) {
    const Mesh2d m = gen::rect_mesh(3, 2, 3.0, 2.0);
    struct Case {
        const char* name;
        std::vector<Bc> bcs;
        EulerBcKind left;
        EulerBcKind right;
    };
    Bc sym = bc("symmetry", {"right"});
    const std::vector<Case> cases = {
        {"no records", {}, EulerBcKind::Wall, EulerBcKind::Wall},
        {"inlet and outlet", {bc("pressure-inlet", {"left"}), bc("pressure-outlet", {"right"})},
         EulerBcKind::Inlet, EulerBcKind::Outlet},
        {"later record wins", {bc("pressure-outlet", {"left"}), bc("pressure-far-field", {"left", "right"})},
         EulerBcKind::FarField, EulerBcKind::FarField},
        {"unknown later type makes a wall", {bc("pressure-inlet", {"left", "right"}), sym},
         EulerBcKind::Inlet, EulerBcKind::Wall},
        {"zone ids match exactly", {bc("pressure-inlet", {"Left"}), bc("pressure-outlet", {})},
         EulerBcKind::Wall, EulerBcKind::Wall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EulerBoundarySetup2d s = setup_euler_boundaries_2d(m, c.bcs, kGamma, kR, 0.0);
        ASSERT_EQ(s.kind.size(), m.nFaces);
        for (std::size_t f = 0; f < m.nFaces; ++f) {
            if (m.neigh[f] >= 0) {
                EXPECT_EQ(s.kind[f], EulerBcKind::Interior);
            } else if (m.faceEdge[f] == gen::kLeft) {
                EXPECT_EQ(s.kind[f], c.left);
            } else if (m.faceEdge[f] == gen::kRight) {
                EXPECT_EQ(s.kind[f], c.right);
            } else {
                EXPECT_EQ(s.kind[f], EulerBcKind::Wall);
            }
        }
    }
}

TEST(EulerBoundarySetup, FacesWithoutAValidZoneAreWalls) {
    Mesh2d m = gen::rect_mesh(2, 2, 1.0, 1.0);
    const std::size_t a = first_face(m, gen::kLeft);
    const std::size_t b = first_face(m, gen::kRight);
    m.faceEdge[a] = -1;
    m.faceEdge[b] = 99;
    const auto s = setup_euler_boundaries_2d(m, {bc("pressure-outlet", {"left", "right"})}, kGamma, kR, 0.0);
    EXPECT_EQ(s.kind[a], EulerBcKind::Wall);
    EXPECT_EQ(s.kind[b], EulerBcKind::Wall);
    EXPECT_EQ(s.kind[a + 1], EulerBcKind::Outlet);  // the other left face keeps its zone
}

TEST(EulerBoundarySetup, ValuesAndTheirDefaults) {
    const Mesh2d m = gen::rect_mesh(2, 2, 1.0, 1.0);
    const std::size_t fl = first_face(m, gen::kLeft);
    const std::size_t fr = first_face(m, gen::kRight);
    const std::size_t fb = first_face(m, gen::kBottom);
    const std::size_t ft = first_face(m, gen::kTop);

    // Defaults at operating pressure 0: inlet 101325 Pa and 300 K along +x, outlet 1 Pa,
    // far field at rest.
    {
        const auto s = setup_euler_boundaries_2d(
            m, {bc("pressure-inlet", {"left"}), bc("pressure-outlet", {"right"}), bc("pressure-far-field", {"top"})},
            kGamma, kR, 0.0);
        EXPECT_EQ(s.p0_in[fl], 101325.0);
        EXPECT_EQ(s.t0_in[fl], 300.0);
        EXPECT_EQ(s.dir_x[fl], 1.0);
        EXPECT_EQ(s.dir_y[fl], 0.0);
        EXPECT_EQ(s.p_bound[fr], 1.0);
        EXPECT_EQ(s.u_far[ft], 0.0);
        EXPECT_EQ(s.p_bound[ft], 101325.0);
        EXPECT_DOUBLE_EQ(s.rho_far[ft], 101325.0 / (kR * 300.0));
        EXPECT_EQ(s.kind[fb], EulerBcKind::Wall);
        EXPECT_EQ(s.p_bound[fb], 0.0);
    }
    // Gauge pressures are relative to the operating pressure; a zero direction stays zero.
    {
        Bc in = bc("pressure-inlet", {"left"});
        in.p0 = 20000.0;
        in.T0 = 400.0;
        in.dx = 0.0;
        in.dy = 0.0;
        Bc out = bc("pressure-outlet", {"right"});
        out.p = -101325.0;
        Bc far = bc("pressure-far-field", {"top"});
        far.mach = 2.0;
        far.dx = 3.0;
        far.dy = 4.0;
        far.p = -1325.0;
        const auto s = setup_euler_boundaries_2d(m, {in, out, far}, kGamma, kR, 101325.0);
        EXPECT_EQ(s.p0_in[fl], 121325.0);
        EXPECT_EQ(s.t0_in[fl], 400.0);
        EXPECT_EQ(s.dir_x[fl], 0.0);
        EXPECT_EQ(s.dir_y[fl], 0.0);
        EXPECT_EQ(s.p_bound[fr], 1.0);
        const double c = std::sqrt(kGamma * kR * 300.0);
        EXPECT_DOUBLE_EQ(s.u_far[ft], 2.0 * c * 0.6);
        EXPECT_DOUBLE_EQ(s.v_far[ft], 2.0 * c * 0.8);
        EXPECT_DOUBLE_EQ(s.c_far[ft], c);
        EXPECT_EQ(s.p_bound[ft], 100000.0);
    }
}

constexpr PrimState kOwner{1.2, 100.0, 0.0, 100000.0};

TEST(EulerGhost, FarFieldRegimes) {
    const double c_far = 340.0;
    // Outward normal +x. Supersonic inflow takes the free stream; supersonic outflow the owner.
    const PrimState in_fs{0.9, -500.0, 7.0, 80000.0};
    {
        const PrimState g = far_field_ghost(kOwner, 1.0, 0.0, -500.0, 7.0, 0.9, 80000.0, c_far, kGamma);
        EXPECT_EQ(g.rho, in_fs.rho);
        EXPECT_EQ(g.u, in_fs.u);
        EXPECT_EQ(g.v, in_fs.v);
        EXPECT_EQ(g.p, in_fs.p);
    }
    {
        const PrimState out{1.0, 600.0, 5.0, 90000.0};
        const PrimState g = far_field_ghost(out, 1.0, 0.0, 200.0, 0.0, 0.9, 80000.0, c_far, kGamma);
        EXPECT_EQ(g.u, out.u);
        EXPECT_EQ(g.p, out.p);
    }
    // Subsonic outflow keeps the far-field pressure and the interior tangential velocity.
    {
        const PrimState w{1.2, 50.0, 20.0, 100000.0};
        const PrimState g = far_field_ghost(w, 1.0, 0.0, 50.0, -3.0, 1.0, 95000.0, c_far, kGamma);
        EXPECT_EQ(g.p, 95000.0);
        EXPECT_DOUBLE_EQ(g.v, 20.0);
        EXPECT_GT(g.u, 50.0);  // expansion to the lower pressure speeds the flow up
    }
    // Subsonic inflow takes the free-stream entropy and tangential velocity.
    {
        const double rho_far = 1.1;
        const double p_far = 90000.0;
        const double c = std::sqrt(kGamma * p_far / rho_far);
        const PrimState w{rho_far, -30.0, 0.0, p_far};
        const PrimState g = far_field_ghost(w, 1.0, 0.0, -30.0, 12.0, rho_far, p_far, c, kGamma);
        EXPECT_NEAR(g.p / std::pow(g.rho, kGamma), p_far / std::pow(rho_far, kGamma), 1e-9 * p_far);
        EXPECT_DOUBLE_EQ(g.v, 12.0);
        EXPECT_NEAR(g.u, -30.0, 1e-9);
        EXPECT_NEAR(g.p, p_far, 1e-6 * p_far);
    }
}

TEST(EulerGhost, InletLimitsPressureAndPointsInward) {
    const double p0 = 200000.0;
    struct Case {
        const char* name;
        double owner_p;
        double dir_x;
        double expected_p;
    } cases[] = {
        {"owner above total pressure", 300000.0, -1.0, 0.999 * p0},
        {"owner near vacuum", 1.0, -1.0, 1e-4 * p0},
        {"ordinary", 150000.0, 1.0, 150000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PrimState w{1.0, 0.0, 0.0, c.owner_p};
        // Outward normal -x (a left boundary): the flow must enter along +x whichever way the
        // record's direction points.
        const PrimState g = inlet_ghost(w, -1.0, 0.0, p0, 300.0, c.dir_x, 0.0, kGamma, kR);
        EXPECT_DOUBLE_EQ(g.p, c.expected_p);
        EXPECT_GT(g.u, 0.0);
        EXPECT_EQ(g.v, 0.0);
        const double t = g.p / (g.rho * kR);
        const double m2 = (g.u * g.u) / (kGamma * kR * t);
        EXPECT_LE(m2, 0.98 + 1e-12);
        EXPECT_NEAR(t * (1.0 + 0.2 * m2), 300.0, 1e-9);
    }
    const PrimState g = inlet_ghost(kOwner, -1.0, 0.0, p0, 300.0, 0.0, 0.0, kGamma, kR);
    EXPECT_EQ(g.u, 0.0);
    EXPECT_EQ(g.v, 0.0);
}

TEST(EulerGhost, OutletTakesItsPressureUnlessSupersonic) {
    const PrimState sub{1.2, 100.0, 5.0, 100000.0};
    const PrimState g = outlet_ghost(sub, 1.0, 0.0, 80000.0, kGamma);
    EXPECT_EQ(g.p, 80000.0);
    EXPECT_EQ(g.u, sub.u);
    EXPECT_EQ(g.v, sub.v);
    EXPECT_DOUBLE_EQ(g.rho, 1.2 * std::pow(0.8, 1.0 / kGamma));
    const PrimState sup{1.2, 500.0, 5.0, 100000.0};
    const PrimState h = outlet_ghost(sup, 1.0, 0.0, 80000.0, kGamma);
    EXPECT_EQ(h.p, sup.p);
    EXPECT_EQ(h.rho, sup.rho);
}

TEST(EulerGhost, GhostPassWritesOnlyNonWallBoundaryFaces) {
    const Mesh2d m = gen::rect_mesh(2, 2, 1.0, 1.0);
    const auto s = setup_euler_boundaries_2d(m, {bc("pressure-outlet", {"right"})}, kGamma, kR, 50000.0);
    const std::vector<double> rho(4, 1.2), u(4, 10.0), v(4, 0.0), p(4, 100000.0);
    std::vector<double> nx(m.nFaces), ny(m.nFaces);
    for (std::size_t f = 0; f < m.nFaces; ++f) {
        const double a = std::hypot(m.sx[f], m.sy[f]);
        nx[f] = m.sx[f] / a;
        ny[f] = m.sy[f] / a;
    }
    std::vector<double> gr(m.nFaces, -7.0), gu(m.nFaces, -7.0), gv(m.nFaces, -7.0), gp(m.nFaces, -7.0);
    ghost_state_2d(m, s, kGamma, kR, rho, u, v, p, nx, ny, {gr, gu, gv, gp}, nullptr);
    for (std::size_t f = 0; f < m.nFaces; ++f) {
        if (s.kind[f] == EulerBcKind::Outlet) {
            EXPECT_EQ(gp[f], 50000.0);
            EXPECT_EQ(gu[f], 10.0);
        } else {
            EXPECT_EQ(gp[f], -7.0);
            EXPECT_EQ(gr[f], -7.0);
        }
    }
}

TEST(EulerGhost, VortexAddsItsVelocityToTheFreeStream) {
    Mesh2d m = gen::rect_mesh(1, 1, 1.0, 1.0);
    Bc far = bc("pressure-far-field", {"left", "right", "bottom", "top"});
    far.mach = 3.0;
    const auto s = setup_euler_boundaries_2d(m, {far}, kGamma, kR, 0.0);
    // Owner at rest: every face that sees supersonic inflow takes the free stream itself.
    const std::vector<double> rho(1, 1.0), u(1, 0.0), v(1, 0.0), p(1, 100000.0);
    std::vector<double> nx(m.nFaces), ny(m.nFaces);
    for (std::size_t f = 0; f < m.nFaces; ++f) {
        const double a = std::hypot(m.sx[f], m.sy[f]);
        nx[f] = m.sx[f] / a;
        ny[f] = m.sy[f] / a;
    }
    std::vector<double> g0(m.nFaces), g1(m.nFaces), g2(m.nFaces), g3(m.nFaces);
    std::vector<double> h0(m.nFaces), h1(m.nFaces), h2(m.nFaces), h3(m.nFaces);
    const FarFieldVortex none{0.0, 0.25, 0.0};
    ghost_state_2d(m, s, kGamma, kR, rho, u, v, p, nx, ny, {g0, g1, g2, g3}, &none);
    const FarFieldVortex vortex{10.0, 0.25, 0.0};
    ghost_state_2d(m, s, kGamma, kR, rho, u, v, p, nx, ny, {h0, h1, h2, h3}, &vortex);
    const std::size_t left = first_face(m, gen::kLeft);
    EXPECT_EQ(g1[left], s.u_far[left]);
    EXPECT_EQ(g2[left], 0.0);
    // Left face centre (0, 0.5): r = (-0.25, 0.5), so the vortex adds -k*0.5 to u, k*(-0.25) to v.
    const double k = 10.0 / (2.0 * M_PI * (0.0625 + 0.25));
    EXPECT_NEAR(h1[left], s.u_far[left] - k * 0.5, 1e-9);
    EXPECT_NEAR(h2[left], -k * 0.25, 1e-12);
}

}  // namespace
}  // namespace varnok
