#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "flow2d/nozzle1d.hpp"
#include "support/mesh2d_gen.hpp"

namespace varnok {
namespace {

constexpr double kGamma = 1.4;
constexpr double kR = 287.06;

Json nozzle_geom() {
    Json g = Json::object();
    g.set("kind", Json("nozzle"));
    g.set("ht", Json(0.1));
    g.set("xt", Json(0.4));
    g.set("hin", Json(0.2));
    g.set("he", Json(0.15));
    g.set("L", Json(1.0));
    return g;
}

TEST(NozzleHeight, ParabolasMeetAtTheThroat) {
    const Json g = nozzle_geom();
    EXPECT_DOUBLE_EQ(nozzle_height(g, 0.0), 0.2);
    EXPECT_DOUBLE_EQ(nozzle_height(g, 0.4), 0.1);
    EXPECT_DOUBLE_EQ(nozzle_height(g, 1.0), 0.15);
    EXPECT_DOUBLE_EQ(nozzle_height(g, 0.2), 0.1 + 0.1 * 0.25);
    EXPECT_DOUBLE_EQ(nozzle_height(g, -0.4), 0.1 + 0.1 * 4.0);  // not clamped
    Json at_zero = g;
    at_zero.set("xt", Json(0));
    EXPECT_EQ(nozzle_height(at_zero, -1.0), 0.1);
    EXPECT_EQ(optional_number(Json("nozzle"), "ht"), 0.0);
    EXPECT_EQ(optional_number(g, "kind"), 0.0);
}

TEST(MachFromAreaRatio, InvertsTheAreaRelation) {
    for (double m : {0.05, 0.3, 0.7, 0.95}) {
        EXPECT_NEAR(mach_from_area_ratio(area_ratio_of_mach(m, kGamma), kGamma, false), m, 1e-8) << m;
    }
    for (double m : {1.1, 1.6, 2.5, 4.0}) {
        EXPECT_NEAR(mach_from_area_ratio(area_ratio_of_mach(m, kGamma), kGamma, true), m, 1e-8) << m;
    }
    EXPECT_EQ(mach_from_area_ratio(1.0000001, kGamma, true), 1.0);
    EXPECT_EQ(mach_from_area_ratio(0.5, kGamma, false), 1.0);
    EXPECT_EQ(mach_from_area_ratio(1e9, kGamma, true), 8.0);
    EXPECT_GE(mach_from_area_ratio(1e9, kGamma, false), 0.01);
}

struct NozzleCase {
    Mesh2d mesh;
    Opt opt;
    std::vector<double> rho, u, v, p;

    explicit NozzleCase(double back_pressure) {
        const Json geom = nozzle_geom();
        mesh = gen::quad_mesh(50, 1, [&](int i, int j) {
            const double x = i / 50.0;
            return gen::Point{x, j * nozzle_height(geom, x)};
        });
        mesh.geom = geom;
        Bc in;
        in.type = "pressure-inlet";
        in.p0 = 200000.0;
        in.T0 = 350.0;
        Bc out;
        out.type = "pressure-outlet";
        out.p = back_pressure;
        opt.bcs = {in, out};
        rho.assign(mesh.nCells, -1.0);
        u = v = p = rho;
    }
    void run() { quasi_1d_initial_state(mesh, opt, kGamma, kR, 0.0, rho, u, v, p); }
    double mach(std::size_t c) const { return u[c] / std::sqrt(kGamma * p[c] / rho[c]); }
    double total_pressure(std::size_t c) const {
        const double m = mach(c);
        return p[c] * std::pow(1.0 + 0.2 * m * m, 3.5);
    }
};

TEST(QuasiOneDimensionalStart, SubsonicNozzlePeaksAtTheThroat) {
    NozzleCase n(0.97 * 200000.0);
    n.run();
    std::size_t peak = 0;
    for (std::size_t c = 0; c < n.mesh.nCells; ++c) {
        EXPECT_LT(n.mach(c), 1.0);
        EXPECT_EQ(n.v[c], 0.0);
        EXPECT_NEAR(n.total_pressure(c), 200000.0, 1e-6 * 200000.0);
        if (n.mach(c) > n.mach(peak)) peak = c;
    }
    EXPECT_NEAR(n.mesh.cx[peak], 0.4, 0.02);
    // Total temperature is kept.
    const double t = n.p[0] / (n.rho[0] * kR);
    EXPECT_NEAR(t * (1.0 + 0.2 * n.mach(0) * n.mach(0)), 350.0, 1e-9);
}

TEST(QuasiOneDimensionalStart, ChokedNozzleIsSupersonicAfterTheThroat) {
    NozzleCase n(0.05 * 200000.0);
    n.run();
    for (std::size_t c = 0; c < n.mesh.nCells; ++c) {
        const double x = n.mesh.cx[c];
        const double a = nozzle_height(nozzle_geom(), x) / 0.1;
        if (x < 0.4) {
            EXPECT_LT(n.mach(c), 1.0) << x;
        } else {
            EXPECT_GT(n.mach(c), 1.0) << x;
        }
        EXPECT_NEAR(area_ratio_of_mach(n.mach(c), kGamma), a, 1e-6 * a) << x;
    }
}

TEST(QuasiOneDimensionalStart, ShockInTheDivergingPart) {
    // Between the limits of a shock at the exit and a shock at the throat.
    const double r_exit = shock_exit_pressure_ratio(nozzle_geom(), kGamma, 1.5).first;
    const double r_throat = shock_exit_pressure_ratio(nozzle_geom(), kGamma, 1.002).first;
    ASSERT_LT(r_exit, r_throat);
    NozzleCase n(0.5 * (r_exit + r_throat) * 200000.0);
    n.run();
    std::size_t last = n.mesh.nCells - 1;
    EXPECT_LT(n.mach(last), 1.0);
    EXPECT_LT(n.total_pressure(last), 0.999 * 200000.0);
    int supersonic = 0;
    for (std::size_t c = 0; c < n.mesh.nCells; ++c) supersonic += n.mach(c) > 1.0;
    EXPECT_GT(supersonic, 0);
    // The exit pressure matches the back pressure the shock position was solved for.
    EXPECT_NEAR(n.p[last], 0.5 * (r_exit + r_throat) * 200000.0, 0.03 * n.p[last]);
}

TEST(QuasiOneDimensionalStart, LeavesTheStateWithoutNozzleOrRecords) {
    NozzleCase airfoil(0.5e5);
    Json g = nozzle_geom();
    g.set("kind", Json("airfoil"));
    airfoil.mesh.geom = g;
    airfoil.run();
    NozzleCase no_outlet_p(0.5e5);
    no_outlet_p.opt.bcs[1].p.reset();
    no_outlet_p.run();
    NozzleCase no_records(0.5e5);
    no_records.opt.bcs.clear();
    no_records.run();
    NozzleCase no_throat(0.5e5);
    Json h = nozzle_geom();
    h.set("ht", Json(0));
    no_throat.mesh.geom = h;
    no_throat.run();
    for (const NozzleCase* n : {&airfoil, &no_outlet_p, &no_records, &no_throat}) {
        for (double x : n->rho) EXPECT_EQ(x, -1.0);
    }
}

}  // namespace
}  // namespace varnok
