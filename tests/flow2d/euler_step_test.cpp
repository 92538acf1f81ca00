#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "flow2d/euler_step.hpp"

namespace varnok {
namespace {

constexpr double kGamma = 1.4;
const UpdateLimits kLimits{kGamma, 1e-8, 1e-3, {1.0, 0.0, 0.0, 100000.0}};

TEST(EulerCellUpdate, FullStepWhenItStaysPhysical) {
    const ConsState q = conservative({1.0, 10.0, 0.0, 100000.0}, kGamma);
    const ConsState r{0.5, 2.0, -1.0, 1000.0};
    const CellUpdate up = update_cell(q, r, 4.0, 0.8, false, kLimits);
    ASSERT_EQ(up.outcome, CellOutcome::Accepted);
    const double d = 4.0 / 0.8;
    EXPECT_DOUBLE_EQ(up.q.rho, 1.0 - 0.5 / d);
    EXPECT_DOUBLE_EQ(up.q.e, q.e - 1000.0 / d);
    EXPECT_DOUBLE_EQ(up.w.u, up.q.mx / up.q.rho);
    // The point-implicit divisor adds half the spectral sum.
    const CellUpdate imp = update_cell(q, r, 4.0, 8.0, true, kLimits);
    EXPECT_DOUBLE_EQ(imp.q.rho, 1.0 - 0.5 / (4.0 / 8.0 + 2.0));
}

TEST(EulerCellUpdate, StepIsHalvedUntilPressureStaysPositive) {
    const ConsState q = conservative({1.0, 0.0, 0.0, 100000.0}, kGamma);  // e = 250000
    // A full step would take 300000 of energy, a half step 150000: pressure stays positive.
    const ConsState r{0.0, 0.0, 0.0, 300000.0};
    const CellUpdate up = update_cell(q, r, 1.0, 1.0, false, kLimits);
    ASSERT_EQ(up.outcome, CellOutcome::Accepted);
    EXPECT_DOUBLE_EQ(up.q.e, 250000.0 - 150000.0);
    // Even 1/32 of this step leaves no pressure: rejected.
    const ConsState huge{0.0, 0.0, 0.0, 1e8};
    EXPECT_EQ(update_cell(q, huge, 1.0, 1.0, false, kLimits).outcome, CellOutcome::Rejected);
    // A NaN residual never passes the floors.
    const ConsState nan{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0};
    EXPECT_EQ(update_cell(q, nan, 1.0, 1.0, false, kLimits).outcome, CellOutcome::Rejected);
}

TEST(EulerCellUpdate, NoSpectralSumDoesNotDivideByZero) {
    const ConsState q = conservative({1.0, 0.0, 0.0, 100000.0}, kGamma);
    const CellUpdate up = update_cell(q, {}, 0.0, 0.8, false, kLimits);
    ASSERT_EQ(up.outcome, CellOutcome::Accepted);
    EXPECT_EQ(up.q.rho, 1.0);
    EXPECT_EQ(up.w.p, q.e * (kGamma - 1.0));
}

TEST(EulerCellUpdate, FastCellIsPulledBackToTheReference) {
    // Speed 3000 m/s against a sound speed of about 374 m/s.
    const ConsState q = conservative({1.0, 3000.0, 0.0, 100000.0}, kGamma);
    const CellUpdate up = update_cell(q, {}, 1.0, 0.8, false, kLimits);
    ASSERT_EQ(up.outcome, CellOutcome::MachLimited);
    EXPECT_DOUBLE_EQ(up.w.rho, 1.0);
    EXPECT_DOUBLE_EQ(up.w.u, 1500.0);
    EXPECT_DOUBLE_EQ(up.w.p, 100000.0);
    EXPECT_DOUBLE_EQ(up.q.e, 100000.0 / 0.4 + 0.5 * 1500.0 * 1500.0);
}

TEST(EulerCflControl, Rules) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        CflControl before;
        double cont;
        std::size_t rejected;
        std::size_t mach_limited;
        double r0;
        double cfl_init;
        CflControl after;
    } cases[] = {
        {"first iteration rises by a tenth", {0.45, 0.8, inf, false}, 1.0, 0, 0, 0.0, 0.8, {0.495, 0.8, 1.0, false}},
        {"capped at cfl_max", {0.78, 0.8, 2.0, false}, 1.0, 0, 0, 0.0, 0.8, {0.8, 0.8, 1.0, false}},
        {"rejected cells halve, floor 0.2", {0.1, 0.1, inf, false}, 1.0, 1, 0, 0.0, 0.1, {0.2, 0.1, 1.0, false}},
        {"residual jump halves", {0.8, 0.8, 1.0, false}, 3.5, 0, 0, 0.0, 0.8, {0.4, 0.8, 3.5, false}},
        {"equal residual keeps", {0.6, 0.8, 1.0, false}, 1.0, 0, 0, 0.0, 0.8, {0.6, 0.8, 1.0, false}},
        {"Mach-limited cells", {0.8, 0.8, 1.0, false}, 0.5, 0, 2, 0.0, 0.8, {0.4, 0.4, 0.5, true}},
        {"Mach-limited floor 0.15", {0.2, 0.2, 1.0, true}, 0.5, 0, 1, 0.0, 0.8, {0.15, 0.15, 0.5, true}},
        {"hold caps at 0.5", {0.48, 0.5, 1.0, true}, 0.5, 0, 0, 0.0, 2.0, {0.5, 0.5, 0.5, true}},
        {"hold released below 0.01 r0", {0.3, 0.3, 1.0, true}, 0.005, 0, 0, 1.0, 2.0, {0.306, 0.306, 0.005, false}},
        {"cfl_max recovers toward the request", {0.5, 1.0, 1.0, false}, 0.5, 0, 0, 0.0, 2.0, {0.55, 1.02, 0.5, false}},
        {"NaN changes nothing", {0.5, 0.8, 1.0, false}, std::nan(""), 0, 0, 0.0, 0.8, {0.5, 0.8, std::nan(""), false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CflControl x = c.before;
        control_cfl(x, c.cont, c.rejected, c.mach_limited, c.r0, c.cfl_init);
        EXPECT_NEAR(x.cfl, c.after.cfl, 1e-12);
        EXPECT_NEAR(x.cfl_max, c.after.cfl_max, 1e-12);
        EXPECT_EQ(x.mach_hold, c.after.mach_hold);
        if (std::isnan(c.cont)) {
            EXPECT_TRUE(std::isnan(x.prev_cont));
        } else {
            EXPECT_EQ(x.prev_cont, c.cont);
        }
    }
}

TEST(EulerOutletRamp, BlendsFromIteration700To1100) {
    const struct {
        int k;
        double weight;
    } cases[] = {{1, 0.0}, {699, 0.0}, {700, 0.0}, {900, 0.5}, {1099, 399.0 / 400.0}, {1100, 1.0}, {5000, 1.0}};
    for (const auto& c : cases) EXPECT_EQ(outlet_ramp_weight(c.k), c.weight) << c.k;
}

}  // namespace
}  // namespace varnok
