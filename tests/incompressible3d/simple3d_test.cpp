// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/mesh/mesh3d.hpp"
#include "incompressible3d/momentum3d.hpp"
#include "incompressible3d/pressure3d.hpp"
#include "incompressible3d/simple3d.hpp"
#include "service/foundation/pool.hpp"
#include "support/pool_environment.hpp"
#include "support/progress_sink.hpp"

namespace varnok {
namespace {

using testing::RecordingSink;

Mesh3d box(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    auto mesh = box_mesh(static_cast<double>(nx), static_cast<double>(ny), static_cast<double>(nz), nx, ny, nz);
    EXPECT_TRUE(mesh.has_value());
    return std::move(*mesh);
}

void rekind(Mesh3d& mesh, FaceKind from, FaceKind to) {
    for (auto& k : mesh.face_kind) {
        if (k == from) k = to;
    }
}

Simple3dOptions uniform_options(int max_iter) {
    Simple3dOptions o;
    o.velocity = {1.0, 0.0, 0.0};
    o.maxIter = max_iter;
    return o;
}

TEST(InflowVelocity, ProfilesAtTheirCharacteristicPoints) {
    Simple3dOptions pipe;
    pipe.pipeProfile = PipeProfile{1.5, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.5};  // zero axis: +x
    EXPECT_EQ(inflow_velocity(pipe, {3.0, 0.0, 0.0}), (Vec3{3.0, 0.0, 0.0}));
    EXPECT_EQ(inflow_velocity(pipe, {0.0, 0.5, 0.0}), (Vec3{0.0, 0.0, 0.0}));
    EXPECT_EQ(inflow_velocity(pipe, {0.0, 0.0, -0.9}), (Vec3{0.0, 0.0, 0.0}));
    pipe.pipeProfile->axis = {0.0, 0.0, 2.0};
    EXPECT_EQ(inflow_velocity(pipe, {0.25, 0.0, 7.0}), (Vec3{0.0, 0.0, 2.25}));

    Simple3dOptions duct = pipe;  // the duct wins over the pipe
    duct.ductProfile = DuctProfile{2.0, 0.8};
    EXPECT_NEAR(inflow_velocity(duct, {5.0, 1.0, 1.0})[0], 0.8, 1e-15);
    EXPECT_EQ(inflow_velocity(duct, {5.0, 0.0, 1.0})[0], 0.0);
    EXPECT_EQ(inflow_velocity(duct, {5.0, 1.0, 2.0})[0], 0.0);
    EXPECT_EQ(inflow_velocity(duct, {5.0, 3.0, 1.0})[0], 0.0);  // outside: clamped, not negative

    Simple3dOptions plain;
    plain.velocity = {0.1, 0.2, 0.3};
    EXPECT_EQ(inflow_velocity(plain, {9.0, 9.0, 9.0}), (Vec3{0.1, 0.2, 0.3}));
}

TEST(SolveSimple3d, ChecksComeFirstInTheirOrder) {
    struct Case {
        double rho, mu;
        bool far_field;
        const char* error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {0.0, 0.1, true, "Pressure far-field requires the 3D density-based solver"},
        {0.0, 0.1, false, "density and viscosity must be positive"},
        {1.0, -0.1, false, "density and viscosity must be positive"},
        {nan, 0.1, false, "density and viscosity must be positive"},
    };
    for (const Case& c : cases) {
        Mesh3d mesh = box(2, 1, 1);
        if (c.far_field) rekind(mesh, FaceKind::wall, FaceKind::far_field);
        Simple3dOptions o = uniform_options(5);
        o.rho = c.rho;
        o.mu = c.mu;
        RecordingSink sink;
        auto r = solve_simple3d(mesh, o, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(sink.reports.empty());
    }
}

TEST(SolveSimple3d, NoIterationLeavesTheInitialFields) {
    Mesh3d mesh = box(3, 2, 2);
    for (const std::int32_t max_iter : {0, -1}) {
        Simple3dOptions o = uniform_options(max_iter);
        o.velocity = {2.0, 0.5, 0.0};
        o.pOutlet = 4.0;
        RecordingSink sink;
        auto r = solve_simple3d(mesh, o, sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->iters, 0);
        EXPECT_TRUE(r->history.empty());
        EXPECT_FALSE(r->converged);
        EXPECT_FALSE(r->diverged);
        EXPECT_TRUE(std::isinf(r->cont) && std::isinf(r->resU) && std::isinf(r->resW));
        for (std::uint64_t i = 0; i < mesh.n_cells; ++i) {
            EXPECT_EQ(r->u[i], 2.0);
            EXPECT_EQ(r->v[i], 0.5);
            EXPECT_EQ(r->p[i], 4.0);
        }
    }
}

TEST(SolveSimple3d, UniformFlowConvergesAtTheEarliestIteration) {
    // Slip walls everywhere: uniform flow is the exact solution from the start.
    Mesh3d mesh = box(4, 2, 2);
    rekind(mesh, FaceKind::wall, FaceKind::symmetry);
    RecordingSink sink;
    auto r = solve_simple3d(mesh, uniform_options(50), sink);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->iters, 6);
    ASSERT_EQ(r->history.size(), 6u);
    ASSERT_EQ(sink.reports.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(r->history[k].iter, static_cast<std::int32_t>(k + 1));
        EXPECT_EQ(sink.reports[k].iter, static_cast<std::int32_t>(k + 1));
        EXPECT_TRUE(sink.reports[k].w.has_value());
    }
    EXPECT_EQ(r->cont, r->history.back().cont);
    for (std::uint64_t i = 0; i < mesh.n_cells; ++i) {
        EXPECT_NEAR(r->u[i], 1.0, 1e-9);
        EXPECT_NEAR(r->p[i], 0.0, 1e-9);
    }
}

TEST(SolveSimple3d, SinkRefusalStopsTheRunAtThatIteration) {
    Mesh3d mesh = box(4, 2, 2);
    RecordingSink sink;
    sink.stop_at = 3;
    auto r = solve_simple3d(mesh, uniform_options(50), sink);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->iters, 3);
    EXPECT_EQ(r->history.size(), 3u);
    EXPECT_FALSE(r->converged);
    EXPECT_TRUE(r->stopped);
}

TEST(SolveSimple3d, WithoutOutletCellZeroHoldsZeroPressure) {
    Mesh3d mesh = box(4, 2, 2);
    rekind(mesh, FaceKind::outlet, FaceKind::wall);
    for (const std::int32_t iters : {1, 4}) {
        RecordingSink sink;
        auto r = solve_simple3d(mesh, uniform_options(iters), sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->p[0], 0.0);
    }
}

// One unit cube: inlet at x = 0, outlet at x = 1, walls at y, symmetry at z; gamma = 2.
// The momentum inputs of one component, viscosity 0.1, on a mesh with its pattern.
MomentumInputs momentum_inputs(const Mesh3d& mesh, const CsrPattern& pattern, const CellFaces& cf, int component,
                               const std::array<std::vector<double>, 3>& v, const std::vector<Vec3>& grad,
                               const std::vector<Vec3>& gp, const std::vector<double>& flux,
                               const std::vector<double>& face_phi) {
    MomentumInputs in;
    in.mesh = &mesh;
    in.component = component;
    in.velocity = {v[0], v[1], v[2]};
    in.grad_phi = grad;
    in.grad_p = gp;
    in.flux = flux;
    in.mu = 0.1;
    in.face_phi = face_phi;
    in.pattern = &pattern;
    in.cf = &cf;
    return in;
}

struct CubeSystem {
    Mesh3d mesh = box(1, 1, 1);
    CsrPattern pattern = csr_pattern(mesh);
    CellFaces cf = cell_faces(mesh);
    std::vector<double> diag = std::vector<double>(1), rhs = std::vector<double>(1), off;

    void assemble(int c, const std::vector<double>& flux, std::array<double, 3> vel, double inflow) {
        std::array<std::vector<double>, 3> v;
        for (int d = 0; d < 3; ++d) v[d].assign(1, vel[d]);
        std::vector<Vec3> grad(1, Vec3{}), gp(1, Vec3{0.5, -1.0, 2.0});
        std::vector<double> face_phi(mesh.n_faces, 0.0);
        for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
            if (mesh.face_kind[f] == FaceKind::inlet) face_phi[f] = inflow;
        }
        MomentumInputs in = momentum_inputs(mesh, pattern, cf, c, v, grad, gp, flux, face_phi);
        in.secondOrder = true;
        assemble_momentum(in, off, diag, rhs);
    }
    std::vector<double> flux_by_kind(double inlet, double outlet) const {
        std::vector<double> flux(mesh.n_faces, 0.0);
        for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
            if (mesh.face_kind[f] == FaceKind::inlet) flux[f] = inlet;
            if (mesh.face_kind[f] == FaceKind::outlet) flux[f] = outlet;
        }
        return flux;
    }
};

TEST(AssembleMomentum, BoundaryTermsOfEachKind) {
    CubeSystem s;
    const double d = 0.1 * 2.0;
    struct Case {
        int c;
        double inlet_flux, outlet_flux;
        std::array<double, 3> vel;
        double diag, rhs;
    };
    // u row: inlet (F- + D) phi_b with phi_b = 2, walls D, outlet F+ (or backflow -F u).
    // v row: the walls are at y, so no symmetry term; w row: symmetry faces add D each.
    const std::vector<Case> cases = {
        {0, -1.0, 1.0, {0.0, 0.0, 0.0}, 3.0 * d + 1.0, (1.0 + d) * 2.0 - 0.5},
        {0, 0.0, 0.0, {0.0, 0.0, 0.0}, 3.0 * d, d * 2.0 - 0.5},
        {0, 0.0, -0.5, {3.0, 0.0, 0.0}, 3.0 * d, d * 2.0 + 0.5 * 3.0 - 0.5},
        {1, 0.0, 0.0, {0.0, 0.0, 0.0}, 3.0 * d, 1.0},
        {2, 0.0, 0.0, {0.0, 0.0, 0.0}, 5.0 * d, -2.0},
    };
    for (const Case& c : cases) {
        s.assemble(c.c, s.flux_by_kind(c.inlet_flux, c.outlet_flux), c.vel, c.c == 0 ? 2.0 : 0.0);
        EXPECT_NEAR(s.diag[0], c.diag, 1e-14) << "component " << c.c;
        EXPECT_NEAR(s.rhs[0], c.rhs, 1e-14) << "component " << c.c;
    }
}

// The neighbour coefficients do not depend on the component: the w system assembled onto the
// u system's coefficients (kept) equals the w system assembled from scratch, and only its own
// diagonal and right side differ from u's.
TEST(AssembleMomentum, KeptNeighbourCoefficientsEqualFreshOnes) {
    Mesh3d mesh = box(3, 2, 2);
    rekind(mesh, FaceKind::wall, FaceKind::symmetry);
    const std::uint64_t nc = mesh.n_cells;
    const CsrPattern pattern = csr_pattern(mesh);
    const CellFaces cf = cell_faces(mesh);
    std::array<std::vector<double>, 3> v;
    std::vector<Vec3> grad(nc), gp(nc, Vec3{0.5, -1.0, 2.0});
    for (std::uint64_t i = 0; i < nc; ++i) {
        for (int d = 0; d < 3; ++d) v[d].push_back(0.1 * static_cast<double>(d + 1) + 0.03 * static_cast<double>(i));
        grad[i] = Vec3{0.2, -0.1 * static_cast<double>(i % 3), 0.05};
    }
    std::vector<double> flux(mesh.n_faces), face_phi(mesh.n_faces, 0.0);
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) flux[f] = 0.01 * static_cast<double>(f % 7) - 0.02;
    auto assemble = [&](int c, bool keep, std::vector<double>& off, std::vector<double>& diag, std::vector<double>& rhs) {
        MomentumInputs in = momentum_inputs(mesh, pattern, cf, c, v, grad, gp, flux, face_phi);
        in.keepOffDiag = keep;
        assemble_momentum(in, off, diag, rhs);
    };
    std::vector<double> off(pattern.columns.size()), diag(nc), rhs(nc);
    std::vector<double> fresh_off(pattern.columns.size()), fresh_diag(nc), fresh_rhs(nc);
    assemble(0, false, off, diag, rhs);
    const std::vector<double> u_diag = diag, u_rhs = rhs;
    assemble(2, true, off, diag, rhs);
    assemble(2, false, fresh_off, fresh_diag, fresh_rhs);
    EXPECT_EQ(off, fresh_off);
    EXPECT_EQ(diag, fresh_diag);
    EXPECT_EQ(rhs, fresh_rhs);
    EXPECT_NE(diag, u_diag);  // the symmetry faces weigh the w row differently
    EXPECT_NE(rhs, u_rhs);
}

// Assembly and relaxation in one pass give the bits of the two calls, pooled (a mesh large
// enough for the pool) or not, first order or with a limiter, fresh or with kept neighbour
// coefficients.
TEST(AssembleMomentum, RelaxedInTheSamePassAsTheTwoCalls) {
    Mesh3d mesh = box(24, 20, 18);
    rekind(mesh, FaceKind::wall, FaceKind::symmetry);
    const std::uint64_t nc = mesh.n_cells;
    const CsrPattern pattern = csr_pattern(mesh);
    const CellFaces cf = cell_faces(mesh);
    std::array<std::vector<double>, 3> v;
    std::vector<Vec3> grad(nc), gp(nc);
    std::vector<double> psi(nc);
    for (std::uint64_t i = 0; i < nc; ++i) {
        const double x = static_cast<double>(i);
        for (int d = 0; d < 3; ++d) v[d].push_back(std::sin(0.7 * x + d));
        grad[i] = Vec3{std::cos(0.3 * x), -0.1 * static_cast<double>(i % 3), 0.05};
        gp[i] = Vec3{0.5, std::sin(x), 2.0};
        psi[i] = static_cast<double>(i % 5) / 4.0;
    }
    std::vector<double> flux(mesh.n_faces), face_phi(mesh.n_faces, 0.25), volume = mesh.cell_volume;
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) flux[f] = 0.01 * static_cast<double>(f % 7) - 0.03;
    for (const bool second : {false, true}) {
        std::vector<double> off(pattern.columns.size()), diag(nc), rhs(nc), terms(mesh.n_faces), factor(nc);
        std::vector<double> off2 = off, diag2 = diag, rhs2 = rhs, terms2 = terms, factor2 = factor;
        BlockSums sums = make_block_sums(nc, 3);
        for (const int c : {0, 2}) {
            MomentumInputs in = momentum_inputs(mesh, pattern, cf, c, v, grad, gp, flux, face_phi);
            in.secondOrder = second;
            if (second) in.limiter = psi;
            in.keepOffDiag = c > 0;
            assemble_momentum(in, off, diag, rhs, {}, terms);
            const double want = momentum_residual(pattern, diag, off, rhs, v[c], 1.5);
            under_relax(diag, rhs, v[c], 0.7);
            for (std::uint64_t i = 0; i < nc; ++i) factor[i] = diag[i] > 0.0 ? volume[i] / diag[i] : 0.0;
            in.parallel = true;
            const double got = assemble_relax_momentum(in, off2, diag2, rhs2, terms2, 1.5, 0.7, factor2, sums);
            EXPECT_EQ(got, want) << second << c;
            EXPECT_GT(got, 0.0);
            EXPECT_EQ(off2, off);
            EXPECT_EQ(diag2, diag);
            EXPECT_EQ(rhs2, rhs);
            EXPECT_EQ(factor2, factor);
        }
    }
}

TEST(LimiterRatio, BarthJespersenAndVenkatakrishnanFaceValues) {
    // One cell at the origin, the face at x = 1, so that delta2 is the x gradient.
    struct Case {
        double phi, lo, hi, grad;
        bool bj;
        double want;
    };
    const double eps2 = 0.04;
    const double g = 0.5;
    const double venkat_peak = eps2 * g / ((2.0 * g * g + eps2) * g);
    const std::vector<Case> cases = {
        {1.0, 0.0, 2.0, 1e-17, true, 1.0},     // no reconstruction: never limits
        {2.0, 1.0, 2.0, g, true, 0.0},         // local maximum
        {1.0, 0.0, 1.25, g, true, 0.5},
        {1.0, 0.0, 3.0, g, true, 1.0},
        {1.0, 0.75, 3.0, -g, true, 0.5},       // toward the minimum
        {2.0, 1.0, 2.0, g, false, venkat_peak},
    };
    for (const Case& c : cases) {
        const double psi = limiter_value(c.phi, Vec3{c.grad, 0.0, 0.0}, c.lo, c.hi, {1.0, 0.0, 0.0},
                                         {0.0, 0.0, 0.0}, c.bj, eps2);
        EXPECT_NEAR(psi, c.want, 1e-15) << c.phi << " " << c.grad << " " << c.bj;
    }
}

TEST(MomentumRows, RelaxationAndResidualScaling) {
    // Two cells coupled by one entry each: rows 2 x0 - 1 x1 = 1 and 3 x1 - 1 x0 = 2.
    CsrPattern pattern;
    pattern.rowStart = {0, 1, 2};
    pattern.columns = {1, 0};
    std::vector<double> diag{2.0, 3.0}, off{1.0, 1.0}, rhs{1.0, 2.0}, x{1.0, 1.0};
    // e = (0, 0): exact solution.
    EXPECT_EQ(momentum_residual(pattern, diag, off, rhs, x, 1.0), 0.0);
    x = {0.0, 0.0};
    // N = 3, S1 = 0, S2 = 2 * 5.
    EXPECT_DOUBLE_EQ(momentum_residual(pattern, diag, off, rhs, x, 2.0), 0.3);
    x = {2.0, 0.0};
    // e = (1 - 4, 2 + 2) -> N = 7; S1 = 4, S2 = 0.5 * 5.
    EXPECT_DOUBLE_EQ(momentum_residual(pattern, diag, off, rhs, x, 0.5), 7.0 / 4.0);
    std::vector<double> zero{0.0, 0.0};
    EXPECT_EQ(momentum_residual(pattern, zero, zero, rhs, zero, 1.0), 0.0);

    std::vector<double> d2{2.0, -1.0}, r2{1.0, 5.0}, x2{3.0, 7.0};
    under_relax(d2, r2, x2, 0.5);
    EXPECT_DOUBLE_EQ(d2[0], 4.0);
    EXPECT_DOUBLE_EQ(r2[0], 1.0 + 2.0 * 3.0);
    EXPECT_EQ(d2[1], 1.0);  // not positive: the row keeps x
    EXPECT_EQ(r2[1], 7.0);
}

TEST(FaceFluxes, LinearPressureWithExactGradientGivesTheVelocityFlux) {
    Mesh3d mesh = box(3, 2, 2);
    const std::uint64_t nc = mesh.n_cells;
    std::vector<double> u(nc, 1.0), v(nc, 0.5), w(nc, -0.25), p(nc), du(nc), dv(nc), dw(nc);
    std::vector<Vec3> gp(nc, Vec3{2.0, 3.0, -1.0});
    for (std::uint64_t i = 0; i < nc; ++i) {
        const Vec3& c = mesh.cell_centre[i];
        p[i] = 2.0 * c[0] + 3.0 * c[1] - c[2];
        du[i] = 0.1 + 0.01 * static_cast<double>(i);
        dv[i] = 0.2;
        dw[i] = 0.05 * static_cast<double>(i % 3);
    }
    Simple3dOptions o;
    const BoundaryValues3d bv = inlet_boundary_values(mesh, o);
    std::vector<double> flux(mesh.n_faces, 0.0);
    face_fluxes(FaceFluxesContext{&mesh, u, v, w, p, gp, {du, dv, dw}, flux, 2.0, &bv, {}, {}}, false);
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        if (mesh.face_neighbour[f] < 0) continue;
        EXPECT_NEAR(face_weight(mesh, f), 0.5, 1e-15);
        const Vec3& s = mesh.face_area[f];
        EXPECT_NEAR(flux[f], 2.0 * (s[0] + 0.5 * s[1] - 0.25 * s[2]), 1e-12) << f;
    }
}

TEST(PressureCorrectionMatrix, RowsBalanceAndCellZeroIsPinnedWithoutOutlet) {
    for (const bool outlet : {true, false}) {
        Mesh3d mesh = box(3, 2, 1);
        if (!outlet) rekind(mesh, FaceKind::outlet, FaceKind::wall);
        const std::uint64_t nc = mesh.n_cells;
        const CsrPattern pattern = csr_pattern(mesh);
        const CellFaces cf = cell_faces(mesh);
        std::vector<double> du(nc, 0.3), dv(nc, 0.2), dw(nc, 0.1), imb(nc, 0.25);
        std::vector<double> diag(nc), rhs(nc), off(pattern.columns.size());
        pressure_correction_matrix(
            PressureCorrectionContext{&mesh, {du, dv, dw}, 1.0, &pattern, &cf, off, diag, {}, {}, imb, rhs, {}}, outlet,
            false);
        // The face slots and weights found once per solve give the same matrix as scanning
        // the rows and weighing each face as it comes; the rows are pooled with the same
        // result.
        const std::vector<std::uint8_t> slots = face_slots(mesh, pattern, cf);
        const std::vector<double> weights = face_weights(mesh);
        std::vector<double> diag2(nc), rhs2(nc), off2(pattern.columns.size(), 7.0);
        pressure_correction_matrix(
            PressureCorrectionContext{&mesh, {du, dv, dw}, 1.0, &pattern, &cf, off2, diag2, slots, weights, imb, rhs2, {}},
            outlet, true);
        EXPECT_EQ(off2, off);
        EXPECT_EQ(diag2, diag);
        EXPECT_EQ(rhs2, rhs);
        for (std::uint64_t i = 0; i < nc; ++i) {
            double row = 0.0;
            for (std::uint64_t k = pattern.rowStart[i]; k < pattern.rowStart[i + 1]; ++k) row += off[k];
            const Vec3& c = mesh.cell_centre[i];
            if (!outlet && i == 0) {
                EXPECT_EQ(row, 0.0);
                EXPECT_EQ(diag[0], 1.0);
                EXPECT_EQ(rhs[0], 0.0);
            } else if (outlet && c[0] > 2.0) {
                // The outlet face adds rho d gamma = 0.3 * 2 * 1 to the row of an outlet cell.
                EXPECT_NEAR(diag[i] - row, 0.6, 1e-14);
                EXPECT_EQ(rhs[i], -0.25);
            } else {
                EXPECT_NEAR(diag[i], row, 1e-14);
            }
        }
    }
}

// The continuity residual and the pressure-correction rows in one pass give the bits of the
// two calls, pooled or not, pinned without an outlet.
TEST(PressureCorrectionMatrix, WithTheContinuityResidualInOnePass) {
    for (const bool outlet : {true, false}) {
        Mesh3d mesh = box(24, 20, 18);
        if (!outlet) rekind(mesh, FaceKind::outlet, FaceKind::wall);
        const std::uint64_t nc = mesh.n_cells;
        const CsrPattern pattern = csr_pattern(mesh);
        const CellFaces cf = cell_faces(mesh);
        const std::vector<std::uint8_t> slots = face_slots(mesh, pattern, cf);
        std::vector<double> du(nc), dv(nc, 0.2), dw(nc), flux(mesh.n_faces), face_factor(mesh.n_faces);
        for (std::uint64_t i = 0; i < nc; ++i) {
            du[i] = 0.1 + 0.01 * static_cast<double>(i % 11);
            dw[i] = 0.05 * static_cast<double>(i % 3);
        }
        for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
            flux[f] = std::sin(0.37 * static_cast<double>(f));
            face_factor[f] = 0.3 + 0.01 * static_cast<double>(f % 5);
        }
        BlockSums sums = make_block_sums(nc, 3);
        std::vector<double> imb(nc), diag(nc), rhs(nc), off(pattern.columns.size());
        const double want = continuity_residual(mesh, cf, flux, imb, 2.5, sums, false);
        pressure_correction_matrix(PressureCorrectionContext{&mesh, {du, dv, dw}, 1.5, &pattern, &cf, off, diag, slots,
                                                             {}, imb, rhs, face_factor},
                                   outlet, false);
        for (const bool pooled : {false, true}) {
            std::vector<double> diag2(nc, 7.0), rhs2(nc, 7.0), off2(pattern.columns.size(), 7.0), p_corr(nc, 7.0);
            const double got = continuity_and_pressure_correction(
                PressureCorrectionContext{&mesh, {du, dv, dw}, 1.5, &pattern, &cf, off2, diag2, slots, {}, {}, rhs2,
                                          face_factor},
                flux, 2.5, outlet, p_corr, sums, pooled);
            EXPECT_EQ(got, want) << outlet << pooled;
            EXPECT_EQ(off2, off);
            EXPECT_EQ(diag2, diag);
            EXPECT_EQ(rhs2, rhs);
            EXPECT_EQ(p_corr, std::vector<double>(nc, 0.0));
        }
    }
}

TEST(SolveSimple3d, PooledRunEqualsSerialRunBitForBit) {
    // Above 32768 cells so that every kernel splits over the pool, the Krylov vector loops and
    // the multigrid's fine level included.
    PipeParams params;
    params.radius = 0.5;
    params.length = 4.0;
    params.nCirc = 24;
    params.nAxial = 56;
    params.nCoreRings = 2;
    params.nWall = 8;
    params.wallFrac = 0.6;
    auto mesh = pipe_mesh(params);
    ASSERT_TRUE(mesh.has_value()) << mesh.error();
    ASSERT_GE(mesh->n_cells, kBlockedMinRows);
    ASSERT_GE(mesh->n_faces, pool_min(8192, kFacesPerShare));
    ASSERT_GT(pool_worker_count(), 0u);
    Simple3dOptions o;
    o.pipeProfile = PipeProfile{1.0, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.5};
    o.velocity = {1.0, 0.0, 0.0};
    o.maxIter = 3;
    RecordingSink serial_sink, pooled_sink;
    auto serial = solve_simple3d(*mesh, o, serial_sink);
    o.parallel = true;
    auto pooled = solve_simple3d(*mesh, o, pooled_sink);
    ASSERT_TRUE(serial.has_value() && pooled.has_value());
    EXPECT_EQ(serial->u, pooled->u);
    EXPECT_EQ(serial->v, pooled->v);
    EXPECT_EQ(serial->w, pooled->w);
    EXPECT_EQ(serial->p, pooled->p);
    ASSERT_EQ(serial->history.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(serial->history[k].cont, pooled->history[k].cont);
        EXPECT_EQ(serial->history[k].u, pooled->history[k].u);
    }
}

}  // namespace
}  // namespace varnok
