// ctest-labels: concurrency
#include "incompressible3d/linsolve3d.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/pool_environment.hpp"

namespace varnok {
namespace {

struct System {
    CsrPattern pattern;
    std::vector<double> diag, offDiag, rhs, exact;
};

// A diffusion system on the mesh, plus an upwind-like skew when `skew` is non-zero, with a
// known solution. Diagonal dominance from `shift` keeps it well posed.
System make_system(const Mesh3d& m, double skew, double shift) {
    System s;
    s.pattern = csr_pattern(m);
    const std::uint64_t n = m.n_cells;
    s.diag.assign(n, shift);
    s.offDiag.assign(s.pattern.columns.size(), 0.0);
    for (std::uint64_t f = 0; f < m.n_faces; ++f) {
        if (m.face_neighbour[f] < 0) continue;
        auto o = std::uint64_t(m.face_owner[f]), nb = std::uint64_t(m.face_neighbour[f]);
        double c = m.face_coef[f];
        s.offDiag[csr_entry(s.pattern, o, nb)] += c * (1 + skew);
        s.offDiag[csr_entry(s.pattern, nb, o)] += c * (1 - skew);
    }
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t k = s.pattern.rowStart[i]; k < s.pattern.rowStart[i + 1]; ++k) s.diag[i] += s.offDiag[k];
    for (std::uint64_t i = 0; i < n; ++i) s.exact.push_back(std::sin(0.1 * double(i)) + 2.0);
    s.rhs.assign(n, 0.0);
    csr_matvec(s.pattern, s.diag, s.offDiag, s.exact, s.rhs, false);
    return s;
}

double relative_residual(const System& s, const std::vector<double>& x) {
    std::vector<double> ax(x.size());
    csr_matvec(s.pattern, s.diag, s.offDiag, x, ax, false);
    double num = 0, den = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        num += (s.rhs[i] - ax[i]) * (s.rhs[i] - ax[i]);
        den += s.rhs[i] * s.rhs[i];
    }
    return std::sqrt(num / den);
}

TEST(CsrPattern, OneEntryPerNeighbourPair) {
    // Cells 0 and 1 share two faces; cell 2 has no interior face.
    Mesh3d m;
    m.n_cells = 3;
    m.n_faces = 4;
    m.face_owner = {1, 0, 2, 0};
    m.face_neighbour = {0, 1, -1, -1};
    CsrPattern p = csr_pattern(m);
    EXPECT_EQ(p.rowStart, (std::vector<std::uint64_t>{0, 1, 2, 2}));
    EXPECT_EQ(p.columns, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(csr_entry(p, 0, 1), 0u);
    EXPECT_EQ(csr_entry(p, 1, 0), 1u);
    EXPECT_EQ(csr_entry(p, 0, 2), std::numeric_limits<std::uint64_t>::max());

    Mesh3d box = *box_mesh(1, 1, 1, 3, 3, 3);
    CsrPattern q = csr_pattern(box);
    EXPECT_EQ(q.rowStart[1] - q.rowStart[0], 3u);    // corner cell
    EXPECT_EQ(q.rowStart[14] - q.rowStart[13], 6u);  // centre cell
    for (std::uint64_t i = 0; i < box.n_cells; ++i)
        EXPECT_TRUE(std::is_sorted(q.columns.begin() + q.rowStart[i], q.columns.begin() + q.rowStart[i + 1]));
}

TEST(KrylovSolvers, ConvergeOnSymmetricAndSkewSystems) {
    Mesh3d m = *pipe_mesh(PipeParams{0.5, 2.0, 8, 4, 2, 2, 0.45});
    struct Case {
        const char* what;
        double skew;
        bool cg;
    };
    const std::vector<Case> cases{{"cg, symmetric", 0.0, true},
                                  {"bicgstab, symmetric", 0.0, false},
                                  {"bicgstab, skew", 0.6, false}};
    for (const Case& c : cases) {
        System s = make_system(m, c.skew, 1e-3);
        KrylovWorkspace3d ws = make_krylov_workspace_3d(m.n_cells);
        std::vector<double> x(m.n_cells, 0.0);
        bool ok = c.cg ? solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, false)
                       : solve_bicgstab(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, 1e-10, false);
        ASSERT_TRUE(ok) << c.what;
        EXPECT_LT(relative_residual(s, x), c.cg ? 1e-8 : 1e-10) << c.what;
        for (std::uint64_t i = 0; i < m.n_cells; ++i) EXPECT_NEAR(x[i], s.exact[i], 1e-5) << c.what;
    }
}

TEST(KrylovSolvers, EarlyExitsAndRestoredStartOnFailure) {
    Mesh3d m = *box_mesh(1, 1, 1, 6, 5, 4);
    System s = make_system(m, 0.3, 0.0);
    KrylovWorkspace3d ws = make_krylov_workspace_3d(m.n_cells);
    const std::uint64_t n = m.n_cells;

    // Zero right side and zero start: nothing to do.
    std::vector<double> zero(n, 0.0), x = zero;
    EXPECT_TRUE(solve_bicgstab(s.pattern, s.diag, s.offDiag, zero, x, ws, 1e-10, false));
    EXPECT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, zero, x, ws, false));
    EXPECT_EQ(x, zero);

    // A start that already meets the tolerance comes back bit for bit.
    x = s.exact;
    EXPECT_TRUE(solve_bicgstab(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, 1e-10, false));
    EXPECT_EQ(x, s.exact);

    // A tolerance of 0 can never be met: after its iterations or a breakdown the solve fails and
    // hands back its starting values, from which Gauss-Seidel then goes on.
    std::vector<double> start(n);
    for (std::uint64_t i = 0; i < n; ++i) start[i] = 0.5 * double(i % 7);
    x = start;
    EXPECT_FALSE(solve_bicgstab(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, 0.0, false));
    EXPECT_EQ(x, start);

    // Pure diffusion without a shift is singular; an inconsistent right side (a net source)
    // cannot be met and the conjugate gradient fails, again restoring its start.
    System sing = make_system(m, 0.0, 0.0);
    std::vector<double> source(n, 1.0);
    x = start;
    EXPECT_FALSE(solve_pcg(sing.pattern, sing.diag, sing.offDiag, source, x, ws, false));
    EXPECT_EQ(x, start);
}

TEST(GaussSeidel, ForwardSweepsUseUpdatedValues) {
    // Two cells: 2 x0 - x1 = 1, 2 x1 - x0 = 1 (solution 1, 1). One forward sweep from 0 gives
    // x0 = 0.5 and, with the new x0, x1 = 0.75; forty sweeps reach the solution.
    Mesh3d m;
    m.n_cells = 2;
    m.n_faces = 1;
    m.face_owner = {0};
    m.face_neighbour = {1};
    CsrPattern p = csr_pattern(m);
    const std::vector<double> diag{2, 2}, off{1, 1}, rhs{1, 1};
    std::vector<double> x{0, 0};
    gauss_seidel_sweeps(p, diag, off, rhs, x);
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 1.0, 1e-15);
    // The error shrinks by a quarter per sweep; exactly 40 sweeps leave 0.25^40 of it.
    std::vector<double> far{0, 1e20};
    gauss_seidel_sweeps(p, diag, off, rhs, far);
    EXPECT_GT(std::fabs(far[1] - 1.0), 1e20 * std::pow(0.25, 41));
    EXPECT_LT(std::fabs(far[1] - 1.0), 1e20 * std::pow(0.25, 39));
}

TEST(KrylovSolvers, PooledProductsGiveTheSameFigures) {
    // Large enough for the pooled products and the pooled vector loops of the solvers.
    Mesh3d m = *box_mesh(2, 1, 1, 64, 32, 16);
    ASSERT_GE(m.n_cells, kBlockedMinRows);
    for (double skew : {0.0, 0.4}) {
        System s = make_system(m, skew, 1e-2);
        std::vector<double> y0(m.n_cells), y1(m.n_cells);
        csr_matvec(s.pattern, s.diag, s.offDiag, s.exact, y0, false);
        csr_matvec(s.pattern, s.diag, s.offDiag, s.exact, y1, true);
        EXPECT_EQ(y0, y1);

        KrylovWorkspace3d ws = make_krylov_workspace_3d(m.n_cells);
        std::vector<double> serial(m.n_cells, 0.0), pooled(m.n_cells, 0.0);
        bool a = skew == 0.0 ? solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, serial, ws, false)
                             : solve_bicgstab(s.pattern, s.diag, s.offDiag, s.rhs, serial, ws, 1e-10, false);
        bool b = skew == 0.0 ? solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, pooled, ws, true)
                             : solve_bicgstab(s.pattern, s.diag, s.offDiag, s.rhs, pooled, ws, 1e-10, true);
        EXPECT_TRUE(a);
        EXPECT_EQ(a, b);
        EXPECT_EQ(serial, pooled);
    }
}

// Pressure-correction shape: pure diffusion, held only where cells touch the outlet plane
// x = lx, so the system is as hard as the pressure systems of the pipe (Jacobi-preconditioned
// CG stalls far above 1e-8 within 200 iterations on such meshes).
System pressure_system(const Mesh3d& m, double lx) {
    System s = make_system(m, 0.0, 0.0);
    double dx = 0.0;
    for (std::uint64_t i = 0; i < m.n_cells; ++i) dx = std::max(dx, m.cell_centre[i][0]);
    dx = lx - dx;
    for (std::uint64_t i = 0; i < m.n_cells; ++i) {
        if (m.cell_centre[i][0] > lx - 2.0 * dx) s.diag[i] += 2.0 * m.face_coef[0];
    }
    s.rhs.assign(m.n_cells, 0.0);
    for (std::uint64_t i = 0; i < m.n_cells; ++i) s.rhs[i] = std::sin(0.37 * double(i)) + 0.5;
    return s;
}

TEST(PressureSolve, ConvergesWellWithinTheLimitOnFineAndStretchedMeshes) {
    struct Case {
        double lx, ly, lz;
        std::uint64_t nx, ny, nz;
    };
    const Case cases[] = {
        {1, 1, 1, 24, 24, 24},  // cubes
        {4, 1, 1, 96, 12, 12},  // long cells across, short along the axis
        {1, 1, 0.1, 24, 24, 24},  // flat cells
    };
    for (const Case& c : cases) {
        Mesh3d m = *box_mesh(c.lx, c.ly, c.lz, c.nx, c.ny, c.nz);
        SCOPED_TRACE(std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz));
        System s = pressure_system(m, c.lx);
        KrylovWorkspace3d ws = make_krylov_workspace_3d(m.n_cells);
        std::vector<double> x(m.n_cells, 0.0);
        ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, true));
        EXPECT_LT(relative_residual(s, x), 1e-8);
        // A second system on the same pattern reuses the hierarchy with new coefficients.
        for (double& d : s.offDiag) d *= 3.0;
        for (double& d : s.diag) d *= 3.0;
        std::fill(x.begin(), x.end(), 0.0);
        ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, true));
        EXPECT_LT(relative_residual(s, x), 1e-8);
    }
}

TEST(PressureSolve, ConvergesAtScalesBeyondSinglePrecision) {
    // The multigrid works in single precision; coefficients and right sides far outside its
    // range (a mesh in micrometres, extreme properties) must still be solved within the limit.
    struct Case {
        double matrix, rhs;
    };
    const Case cases[] = {{1e-60, 1e-70}, {1e-60, 1.0}, {1.0, 1e-150}, {1.0, 1e45}};
    Mesh3d m = *box_mesh(4, 1, 1, 96, 12, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.matrix) + " " + std::to_string(c.rhs));
        System s = pressure_system(m, 4.0);
        for (double& d : s.offDiag) d *= c.matrix;
        for (double& d : s.diag) d *= c.matrix;
        for (double& b : s.rhs) b *= c.rhs;
        KrylovWorkspace3d ws = make_krylov_workspace_3d(m.n_cells);
        std::vector<double> x(m.n_cells, 0.0);
        ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, false));
        EXPECT_LT(relative_residual(s, x), 1e-8);
    }
}

TEST(PressureSolve, PinnedCellOfAMeshWithoutOutletStaysAtZero) {
    // Without an outlet the level is fixed in cell 0: its row reads p'[0] = 0, while the rows
    // of its neighbours keep their entries in column 0.
    Mesh3d m = *box_mesh(1, 1, 1, 20, 20, 20);
    System s = make_system(m, 0.0, 0.0);
    for (std::uint64_t k = s.pattern.rowStart[0]; k < s.pattern.rowStart[1]; ++k) s.offDiag[k] = 0.0;
    s.diag[0] = 1.0;
    for (std::uint64_t i = 0; i < m.n_cells; ++i) s.rhs[i] = std::cos(0.21 * double(i));
    s.rhs[0] = 0.0;
    KrylovWorkspace3d ws = make_krylov_workspace_3d(m.n_cells);
    std::vector<double> x(m.n_cells, 0.0);
    ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, x, ws, false));
    EXPECT_EQ(x[0], 0.0);
    EXPECT_LT(relative_residual(s, x), 1e-8);
}

TEST(PressureSolve, ThreadCountDoesNotChangeABit) {
    Mesh3d m = *box_mesh(4, 1, 1, 128, 16, 16);
    ASSERT_GE(m.n_cells, kBlockedMinRows);
    System s = pressure_system(m, 4.0);
    std::vector<double> serial(m.n_cells, 0.0), pooled(m.n_cells, 0.0);
    KrylovWorkspace3d ws1 = make_krylov_workspace_3d(m.n_cells);
    KrylovWorkspace3d ws2 = make_krylov_workspace_3d(m.n_cells);
    ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, serial, ws1, false));
    ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, pooled, ws2, true));
    EXPECT_EQ(serial, pooled);
}

TEST(PressureSolve, BothCoarseSmoothingsConvergeAndKeepTheirBitsOnAnyThreadCount) {
    // The hierarchy picks one or two smoothing steps on its coarse levels by their work; each
    // choice must be a preconditioner that CG converges with, the same on one thread and many.
    Mesh3d m = *box_mesh(4, 1, 1, 128, 16, 16);
    System s = pressure_system(m, 4.0);
    for (const bool light : {false, true}) {
        SCOPED_TRACE(light ? "one step" : "two steps");
        std::vector<double> serial(m.n_cells, 0.0), pooled(m.n_cells, 0.0);
        KrylovWorkspace3d ws1 = make_krylov_workspace_3d(m.n_cells);
        KrylovWorkspace3d ws2 = make_krylov_workspace_3d(m.n_cells);
        // The first solve builds the hierarchies; the choice is then set for the second.
        ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, serial, ws1, false));
        ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, pooled, ws2, true));
        ASSERT_GT(ws1.amg.levels.size(), 3u);
        ws1.amg.lightCoarse = ws2.amg.lightCoarse = light;
        std::fill(serial.begin(), serial.end(), 0.0);
        std::fill(pooled.begin(), pooled.end(), 0.0);
        ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, serial, ws1, false));
        ASSERT_TRUE(solve_pcg(s.pattern, s.diag, s.offDiag, s.rhs, pooled, ws2, true));
        EXPECT_LT(relative_residual(s, serial), 1e-8);
        EXPECT_EQ(serial, pooled);
    }
}

}  // namespace
}  // namespace varnok
