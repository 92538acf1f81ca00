#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "flow2d/euler_face.hpp"
#include "support/mesh2d_gen.hpp"

namespace varnok {
namespace {

constexpr double kGamma = 1.4;

// A 2 x 1 strip of unit cells: face 0 is the interior face x = 1, the rest boundary faces.
struct Strip {
    Mesh2d mesh = gen::rect_mesh(2, 1, 2.0, 1.0);
    EulerBoundarySetup2d setup;
    std::vector<double> nx, ny, area;
    std::array<std::vector<double>, kVars> state, ghost, gx, gy, psi;
    std::vector<double> gx_t, gy_t;
    EulerFaceInputs in;

    Strip() {
        setup.kind.assign(mesh.nFaces, EulerBcKind::Wall);
        setup.kind[0] = EulerBcKind::Interior;
        for (std::size_t f = 0; f < mesh.nFaces; ++f) {
            const double a = std::hypot(mesh.sx[f], mesh.sy[f]);
            area.push_back(a);
            nx.push_back(mesh.sx[f] / a);
            ny.push_back(mesh.sy[f] / a);
        }
        const double init[kVars] = {1.2, 30.0, -5.0, 100000.0};
        for (int k = 0; k < kVars; ++k) {
            state[k].assign(2, init[k]);
            ghost[k].assign(mesh.nFaces, init[k]);
            gx[k].assign(2, 0.0);
            gy[k].assign(2, 0.0);
            psi[k].assign(2, 1.0);
        }
        gx_t.assign(2, 0.0);
        gy_t.assign(2, 0.0);
        in.mesh = &mesh;
        in.setup = &setup;
        in.gamma = kGamma;
        in.rho_floor = 1e-8;
        in.p_floor = 1e-3;
        in.nx = nx;
        in.ny = ny;
        in.face_area = area;
        in.state = view(state);
        in.ghost = view(ghost);
        in.gx = view(gx);
        in.gy = view(gy);
        in.psi = view(psi);
        in.gx_t = gx_t;
        in.gy_t = gy_t;
    }
    static CellVars view(const std::array<std::vector<double>, kVars>& a) { return {a[0], a[1], a[2], a[3]}; }
    std::size_t face_of(int zone) const {
        for (std::size_t f = 0; f < mesh.nFaces; ++f)
            if (mesh.faceEdge[f] == zone) return f;
        return 0;
    }
};

TEST(EulerFaceFlux, WallPassesOnlyPressure) {
    Strip s;
    const std::size_t f = s.face_of(gen::kRight);
    const EulerFaceFlux r = euler_face_flux_2d(f, s.in);
    EXPECT_TRUE(r.is_wall);
    EXPECT_FALSE(r.has_viscous);
    EXPECT_EQ(r.mass, 0.0);
    EXPECT_EQ(r.energy, 0.0);
    EXPECT_DOUBLE_EQ(r.mom_x, 100000.0);
    EXPECT_EQ(r.mom_y, 0.0);
    EXPECT_DOUBLE_EQ(r.spectral, std::sqrt(kGamma * 100000.0 / 1.2) + 30.0);
}

TEST(EulerFaceFlux, GhostBelowTheFloorsIsReplacedByTheLeftState) {
    Strip s;
    const std::size_t f = s.face_of(gen::kRight);
    s.setup.kind[f] = EulerBcKind::Outlet;
    s.ghost[3][f] = 1e-4;  // pressure below p_floor
    const EulerFaceFlux r = euler_face_flux_2d(f, s.in);
    const InviscidFlux phys = physical_flux({1.2, 30.0, -5.0, 100000.0}, 1.0, 0.0, kGamma);
    EXPECT_NEAR(r.mass, phys.mass, 1e-9);
    EXPECT_NEAR(r.mom_x, phys.mom_x, 1e-6);
    EXPECT_NEAR(r.energy, phys.energy, 1e-3);
    EXPECT_FALSE(r.is_wall);
}

TEST(EulerFaceFlux, ReconstructionFallsBackPerSide) {
    Strip s;
    s.in.order = 2;
    // The owner's density slope would make its face density negative: that side falls back
    // to its cell values. The neighbour keeps its (valid) reconstruction.
    s.gx[0][0] = -10.0;
    s.gx[3][1] = 20000.0;
    const EulerFaceFlux r = euler_face_flux_2d(0, s.in);
    const PrimState left{1.2, 30.0, -5.0, 100000.0};
    const PrimState right{1.2, 30.0, -5.0, 100000.0 - 0.5 * 20000.0};
    const InviscidFlux roe = roe_flux(left, right, 1.0, 0.0, kGamma, 0.1);
    EXPECT_DOUBLE_EQ(r.mass, roe.mass);
    EXPECT_DOUBLE_EQ(r.mom_x, roe.mom_x);
    EXPECT_DOUBLE_EQ(r.energy, roe.energy);
}

TEST(EulerViscousFlux, ShearStressAndHeatFlux) {
    Strip s;
    s.in.mu = 2e-3;
    s.in.k = 0.5;
    // du/dy = 4 in both cells, dT/dx = 3: the interior face (normal +x) carries tau_xy on y
    // momentum and conduction plus the work of the mean face velocity.
    for (std::size_t c = 0; c < 2; ++c) {
        s.gy[1][c] = 4.0;
        s.gx_t[c] = 3.0;
    }
    const ViscousFlux vf = viscous_face_flux_2d(0, 1, 1.0, 0.0, 1.0, s.in);
    EXPECT_DOUBLE_EQ(vf.x, 0.0);
    EXPECT_DOUBLE_EQ(vf.y, 2e-3 * 4.0);
    EXPECT_DOUBLE_EQ(vf.e, 30.0 * 0.0 + (-5.0) * (2e-3 * 4.0) + 0.5 * 3.0);
    // At a wall the work term vanishes and only the owner's gradients count.
    const ViscousFlux wall = viscous_face_flux_2d(0, -1, 1.0, 0.0, 1.0, s.in);
    EXPECT_DOUBLE_EQ(wall.y, 2e-3 * 4.0);
    EXPECT_DOUBLE_EQ(wall.e, 0.5 * 3.0);
    const EulerFaceFlux r = euler_face_flux_2d(0, s.in);
    EXPECT_TRUE(r.has_viscous);
    EXPECT_DOUBLE_EQ(r.visc_y, vf.y);
}

TEST(EulerScatter, RecordsGoIntoTheirCellsAndTallies) {
    std::vector<double> m(2, 0.0), x(2, 0.0), y(2, 0.0), e(2, 0.0), sp(2, 0.0);
    const CellResiduals res{m, x, y, e, sp};
    double net = 0.0;
    double inflow = 0.0;
    EulerFaceFlux interior{1.0, 2.0, 3.0, 4.0, 5.0, 0.5, 0.25, 0.125, false, true};
    scatter_face_flux_2d(interior, 0, 1, res, net, inflow);
    EXPECT_EQ(m[0], 1.0);
    EXPECT_EQ(m[1], -1.0);
    EXPECT_EQ(x[0], 1.5);
    EXPECT_EQ(x[1], -1.5);
    EXPECT_EQ(e[0], 3.875);
    EXPECT_EQ(sp[0], 5.0);
    EXPECT_EQ(sp[1], 5.0);
    EulerFaceFlux inflow_face{-2.0, 0.0, 0.0, -1.0, 1.0, 0.0, 0.0, 0.0, false, false};
    scatter_face_flux_2d(inflow_face, 1, -1, res, net, inflow);
    EulerFaceFlux outflow_face{0.5, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, false, false};
    scatter_face_flux_2d(outflow_face, 0, -1, res, net, inflow);
    EXPECT_EQ(net, -1.5);
    EXPECT_EQ(inflow, 2.0);
    EulerFaceFlux wall{9.0, 7.0, 0.0, 9.0, 1.0, 1.0, 0.0, 2.0, true, true};
    scatter_face_flux_2d(wall, 0, -1, res, net, inflow);
    EXPECT_EQ(m[0], 1.5);  // no mass through a wall
    EXPECT_EQ(x[0], 1.5 + 7.0 - 1.0);
    EXPECT_EQ(e[0], 3.875 - 2.0);
    EXPECT_EQ(net, -1.5);
}

}  // namespace
}  // namespace varnok
