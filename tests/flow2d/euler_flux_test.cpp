#include <cmath>

#include <gtest/gtest.h>

#include "flow2d/euler_flux.hpp"

namespace varnok {
namespace {

constexpr double kGamma = 1.4;

void expect_flux_near(const InviscidFlux& a, const InviscidFlux& b, double rel) {
    auto tol = [rel](double x) { return rel * std::max(1.0, std::abs(x)); };
    EXPECT_NEAR(a.mass, b.mass, tol(b.mass));
    EXPECT_NEAR(a.mom_x, b.mom_x, tol(b.mom_x));
    EXPECT_NEAR(a.mom_y, b.mom_y, tol(b.mom_y));
    EXPECT_NEAR(a.energy, b.energy, tol(b.energy));
}

struct StateCase {
    const char* name;
    PrimState w;
    double nx;
    double ny;
};

const StateCase kStates[] = {
    {"rest", {1.2, 0.0, 0.0, 101325.0}, 1.0, 0.0},
    {"subsonic oblique", {1.0, 120.0, -40.0, 80000.0}, 0.6, 0.8},
    {"supersonic", {0.5, 700.0, 30.0, 20000.0}, 1.0, 0.0},
    {"reverse", {2.0, -150.0, 60.0, 250000.0}, -0.28, 0.96},
};

// Equal states on both sides carry the physical flux: Roe exactly, since every wave strength
// vanishes, AUSM up to rounding since its splittings sum to the whole.
TEST(EulerFlux, EqualStatesGiveThePhysicalFlux) {
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        const InviscidFlux f = physical_flux(c.w, c.nx, c.ny, kGamma);
        const InviscidFlux roe = roe_flux(c.w, c.w, c.nx, c.ny, kGamma, 0.1);
        EXPECT_EQ(roe.mass, f.mass);
        EXPECT_EQ(roe.mom_x, f.mom_x);
        EXPECT_EQ(roe.mom_y, f.mom_y);
        EXPECT_EQ(roe.energy, f.energy);
        expect_flux_near(ausm_flux(c.w, c.w, c.nx, c.ny, kGamma), f, 1e-12);
    }
}

TEST(EulerFlux, PhysicalFluxOfAKnownState) {
    const PrimState w{2.0, 3.0, 4.0, 5.0};
    const InviscidFlux f = physical_flux(w, 0.6, 0.8, kGamma);
    const double un = 3.0 * 0.6 + 4.0 * 0.8;  // 5
    const double h = 5.0 / (0.4 * 2.0) + 12.5 + 2.5;
    EXPECT_DOUBLE_EQ(f.mass, 2.0 * un);
    EXPECT_DOUBLE_EQ(f.mom_x, 2.0 * 3.0 * un + 5.0 * 0.6);
    EXPECT_DOUBLE_EQ(f.mom_y, 2.0 * 4.0 * un + 5.0 * 0.8);
    EXPECT_DOUBLE_EQ(f.energy, 2.0 * un * h);
}

// Both schemes are upwind: when the whole face flow is supersonic in the normal direction
// only the upstream state matters.
TEST(EulerFlux, SupersonicFacesTakeTheUpstreamFlux) {
    const PrimState l{1.0, 800.0, 10.0, 60000.0};
    const PrimState r{0.8, 750.0, -20.0, 50000.0};
    const InviscidFlux fl = physical_flux(l, 1.0, 0.0, kGamma);
    expect_flux_near(roe_flux(l, r, 1.0, 0.0, kGamma, 0.1), fl, 1e-12);
    expect_flux_near(ausm_flux(l, r, 1.0, 0.0, kGamma), fl, 1e-12);
    // Seen from the other side the normal points upstream: the right state is upwind.
    const InviscidFlux fn = physical_flux(l, -1.0, 0.0, kGamma);
    expect_flux_near(ausm_flux(r, l, -1.0, 0.0, kGamma), fn, 1e-12);
    expect_flux_near(roe_flux(r, l, -1.0, 0.0, kGamma, 0.1), fn, 1e-12);
}

// Swapping the sides and reversing the normal must give the opposite flux, or the scatter
// would create mass and energy at interior faces.
TEST(EulerFlux, FluxesAreConservative) {
    const PrimState l{1.2, 50.0, 10.0, 110000.0};
    const PrimState r{0.9, -30.0, 25.0, 90000.0};
    for (bool ausm : {false, true}) {
        SCOPED_TRACE(ausm ? "AUSM" : "Roe");
        auto flux = [&](const PrimState& a, const PrimState& b, double nx, double ny) {
            return ausm ? ausm_flux(a, b, nx, ny, kGamma) : roe_flux(a, b, nx, ny, kGamma, 0.1);
        };
        const InviscidFlux f = flux(l, r, 0.6, 0.8);
        const InviscidFlux g = flux(r, l, -0.6, -0.8);
        expect_flux_near(f, InviscidFlux{-g.mass, -g.mom_x, -g.mom_y, -g.energy}, 1e-12);
    }
}

TEST(EulerFlux, AusmAtRestAveragesThePressures) {
    const PrimState l{1.2, 0.0, 0.0, 100000.0};
    const PrimState r{1.0, 0.0, 0.0, 80000.0};
    const InviscidFlux f = ausm_flux(l, r, 0.0, 1.0, kGamma);
    EXPECT_EQ(f.mass, 0.0);
    EXPECT_EQ(f.energy, 0.0);
    EXPECT_EQ(f.mom_x, 0.0);
    EXPECT_DOUBLE_EQ(f.mom_y, 90000.0);
}

// |M| exactly 1 is supersonic: the left state's whole pressure and none of the right's.
TEST(EulerFlux, AusmSonicMachUsesTheSupersonicBranch) {
    const PrimState l{1.4, 1.0, 0.0, 1.0};  // c = 1, M = 1
    const PrimState r{1.4, 1.0, 0.0, 1.0};
    const InviscidFlux f = ausm_flux(l, r, 1.0, 0.0, kGamma);
    EXPECT_DOUBLE_EQ(f.mass, 1.4);
    EXPECT_DOUBLE_EQ(f.mom_x, 1.4 + 1.0);
}

TEST(EulerFlux, EntropyFixSmoothsSmallWaveSpeeds) {
    struct Case {
        double lambda;
        double delta;
        double expected;
    } cases[] = {
        {2.0, 0.5, 2.0}, {-2.0, 0.5, 2.0}, {0.5, 0.5, 0.5}, {0.0, 0.4, 0.2}, {-0.2, 0.4, 0.25},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(entropy_fixed_speed(c.lambda, c.delta), c.expected) << c.lambda;
    }
}

// At a sonic point the smoothed speed keeps some dissipation: a jump in a transonic
// rarefaction gets a flux that differs from the plain central average.
TEST(EulerFlux, RoeKeepsDissipationAtASonicPoint) {
    const double c = std::sqrt(kGamma);  // rho = p = 1
    const PrimState l{1.0, -c, 0.0, 1.0};
    const PrimState r{1.0, -c + 0.01, 0.0, 1.0};
    const InviscidFlux fl = physical_flux(l, 1.0, 0.0, kGamma);
    const InviscidFlux fr = physical_flux(r, 1.0, 0.0, kGamma);
    const InviscidFlux f = roe_flux(l, r, 1.0, 0.0, kGamma, 0.1);
    EXPECT_GT(std::abs(f.mass - 0.5 * (fl.mass + fr.mass)), 1e-6);
}

}  // namespace
}  // namespace varnok
