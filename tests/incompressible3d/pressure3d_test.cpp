#include <gtest/gtest.h>

#include <vector>

#include "incompressible3d/boundary3d.hpp"
#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/pressure3d.hpp"
#include "incompressible3d/simple3d.hpp"
#include "skewed_mesh.hpp"

namespace varnok {
namespace {

using testing::skewed_mesh;
using testing::wobble;

// The face factors that the flux pass keeps give the pressure-correction system and the
// corrected fluxes the bits of factors recomputed face by face, on interior and outlet faces.
TEST(PressureCorrection, KeptFaceFactorsEqualRecomputedOnes) {
    const Mesh3d mesh = skewed_mesh();
    const std::uint64_t nc = mesh.n_cells;
    const std::uint64_t nf = mesh.n_faces;
    const CsrPattern pattern = csr_pattern(mesh);
    const CellFaces cf = cell_faces(mesh);
    const std::vector<std::uint8_t> slots = face_slots(mesh, pattern, cf);
    const std::vector<double> weight = face_weights(mesh);
    std::vector<double> u(nc), v(nc), w(nc), p(nc), du(nc), dv(nc), dw(nc), imb(nc), p_corr(nc);
    std::vector<Vec3> gp(nc);
    for (std::uint64_t i = 0; i < nc; ++i) {
        u[i] = 1.0 + wobble(i, 0.2);
        v[i] = wobble(i + 3, 0.1);
        w[i] = wobble(i + 5, -0.1);
        p[i] = wobble(i, 2.0);
        du[i] = 0.1 + wobble(i, 0.05);
        dv[i] = 0.1 + wobble(i + 1, 0.04);
        dw[i] = 0.1 + wobble(i + 2, 0.03);
        imb[i] = wobble(i + 4, 0.01);
        p_corr[i] = wobble(i + 6, 0.3);
        gp[i] = Vec3{wobble(i, 1.0), wobble(i + 2, 0.5), wobble(i + 4, -0.5)};
    }
    Simple3dOptions o;
    o.pOutlet = 0.25;
    const BoundaryValues3d bv = inlet_boundary_values(mesh, o);
    const MomentumFactors d{du, dv, dw};
    std::vector<double> flux(nf, 0.0), factor(nf, -1.0);
    face_fluxes(FaceFluxesContext{&mesh, u, v, w, p, gp, d, flux, 1.5, &bv, weight, factor}, false);

    struct System {
        std::vector<double> off, diag, rhs, flux;
    };
    auto system = [&](std::span<const double> kept) {
        System s{std::vector<double>(pattern.columns.size()), std::vector<double>(nc), std::vector<double>(nc), flux};
        pressure_correction_matrix(
            PressureCorrectionContext{&mesh, d, 1.5, &pattern, &cf, s.off, s.diag, slots, weight, imb, s.rhs, kept},
            bv.hasOutlet, false);
        correct_fluxes(CorrectFluxesContext{&mesh, p_corr, d, s.flux, 1.5, weight, kept}, false);
        return s;
    };
    const System kept = system(factor);
    const System fresh = system({});
    EXPECT_EQ(kept.off, fresh.off);
    EXPECT_EQ(kept.diag, fresh.diag);
    EXPECT_EQ(kept.rhs, fresh.rhs);
    EXPECT_EQ(kept.flux, fresh.flux);
    EXPECT_NE(fresh.flux, flux);

    // Corrected by their owners, in ranges of cells taken in any order, the faces get the
    // face loop's bits, each once.
    std::vector<double> owned = flux;
    const CorrectFluxesContext by_cells{&mesh, p_corr, d, owned, 1.5, weight, factor};
    correct_owned_fluxes(by_cells, cf, nc / 2, nc);
    correct_owned_fluxes(by_cells, cf, 0, nc / 2);
    EXPECT_EQ(owned, kept.flux);
}

}  // namespace
}  // namespace varnok
