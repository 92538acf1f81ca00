#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "incompressible3d/linsolve3d.hpp"
#include "incompressible3d/mesh/gradients.hpp"
#include "incompressible3d/mesh/mesh3d.hpp"
#include "incompressible3d/momentum3d.hpp"
#include "skewed_mesh.hpp"

namespace varnok {
namespace {

using testing::skewed_mesh;
using testing::wobble;

// The rows as each cell sees its faces: both sides of an interior face evaluate B and C
// themselves, and the neighbour adds C - B.
struct Rows {
    std::vector<double> diag, rhs, off;
};
Rows two_sided_rows(const MomentumInputs& in, const std::vector<double>& psi) {
    const Mesh3d& mesh = *in.mesh;
    const CsrPattern& pattern = *in.pattern;
    const int c = in.component;
    Rows rows{std::vector<double>(mesh.n_cells), std::vector<double>(mesh.n_cells),
              std::vector<double>(pattern.columns.size(), 0.0)};
    for (std::uint64_t cell = 0; cell < mesh.n_cells; ++cell) {
        double diag = 0.0;
        double rhs = 0.0;
        for (std::uint64_t k = in.cf->offsets[cell]; k < in.cf->offsets[cell + 1]; ++k) {
            const std::uint64_t f = in.cf->faces[k];
            const double flux = in.flux[f];
            const double fp = std::max(flux, 0.0);
            const double fm = std::max(-flux, 0.0);
            const double dcoef = in.mu * mesh.face_coef[f];
            const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
            if (mesh.face_neighbour[f] >= 0) {
                const auto n = static_cast<std::uint64_t>(mesh.face_neighbour[f]);
                const Vec3 g = vec3::scale(vec3::add(in.grad_phi[o], in.grad_phi[n]), 0.5);
                const double b = in.mu * vec3::dot(g, mesh.face_nonorth[f]);
                double corr = 0.0;
                if (in.secondOrder) {
                    const std::uint64_t up = flux >= 0.0 ? o : n;
                    corr = flux * psi[up] *
                           vec3::dot(in.grad_phi[up], vec3::sub(mesh.face_centre[f], mesh.cell_centre[up]));
                }
                const bool own = cell == o;
                diag += (own ? fp : fm) + dcoef;
                rhs += own ? b - corr : corr - b;
                rows.off[csr_entry(pattern, cell, own ? n : o)] += (own ? fm : fp) + dcoef;
                continue;
            }
            switch (mesh.face_kind[f]) {
                case FaceKind::inlet:
                case FaceKind::wall:
                    diag += fp + dcoef;
                    rhs += (fm + dcoef) * in.face_phi[f];
                    break;
                case FaceKind::outlet:
                    diag += fp;
                    if (flux < 0.0) rhs += -flux * in.velocity[c][cell];
                    break;
                case FaceKind::symmetry: {
                    const Vec3& s = mesh.face_area[f];
                    const Vec3 nh = vec3::scale(s, 1.0 / std::max(vec3::norm(s), 1e-30));
                    double tangential = 0.0;
                    for (int d = 0; d < 3; ++d) {
                        if (d != c) tangential += nh[d] * in.velocity[d][cell];
                    }
                    diag += dcoef * nh[c] * nh[c];
                    rhs -= dcoef * nh[c] * tangential;
                    break;
                }
                default:
                    break;
            }
        }
        rows.diag[cell] = diag;
        rows.rhs[cell] = rhs - mesh.cell_volume[cell] * in.grad_p[cell][c];
    }
    return rows;
}

// The face-ordered terms give every row the bits of the two-sided sums, for both orders,
// both limiters and every component (the symmetry faces differ by component).
TEST(AssembleMomentum, FaceTermsGiveTheTwoSidedRowsBitForBit) {
    const Mesh3d mesh = skewed_mesh();
    const std::uint64_t nc = mesh.n_cells;
    const std::uint64_t nf = mesh.n_faces;
    const CsrPattern pattern = csr_pattern(mesh);
    const CellFaces cf = cell_faces(mesh);
    const std::vector<std::uint8_t> slots = face_slots(mesh, pattern, cf);
    std::array<std::vector<double>, 3> vel;
    std::array<std::vector<Vec3>, 3> grad;
    std::vector<Vec3> gp(nc);
    for (std::uint64_t i = 0; i < nc; ++i) {
        for (int d = 0; d < 3; ++d) {
            vel[d].push_back(wobble(i + 17 * d, 1.0 + d));
            grad[d].push_back(Vec3{wobble(i, 0.3 + d), wobble(i + 5, 0.2), wobble(i + 9, -0.4)});
        }
        gp[i] = Vec3{wobble(i, 2.0), wobble(i + 3, -1.0), wobble(i + 7, 0.5)};
    }
    std::vector<double> flux(nf), face_phi(nf, 0.0);
    for (std::uint64_t f = 0; f < nf; ++f) {
        flux[f] = wobble(f, 0.05);
        if (mesh.face_kind[f] == FaceKind::inlet) face_phi[f] = 1.0 + wobble(f, 0.1);
    }
    for (const bool second : {false, true}) {
        for (const bool bj : {false, true}) {
            for (int c = 0; c < 3; ++c) {
                MomentumInputs in;
                in.mesh = &mesh;
                in.component = c;
                in.velocity = {vel[0], vel[1], vel[2]};
                in.grad_phi = grad[c];
                in.grad_p = gp;
                in.flux = flux;
                in.mu = 0.1;
                in.face_phi = face_phi;
                in.secondOrder = second;
                in.barthJespersen = bj;
                in.pattern = &pattern;
                in.cf = &cf;
                in.slots = slots;
                std::vector<double> psi(nc, 1.0);
                if (second) momentum_limiter(in, psi);
                const Rows want = two_sided_rows(in, psi);
                std::vector<double> off(pattern.columns.size(), 3.0), diag(nc), rhs(nc);
                assemble_momentum(in, off, diag, rhs);
                EXPECT_EQ(diag, want.diag) << second << bj << c;
                EXPECT_EQ(rhs, want.rhs) << second << bj << c;
                EXPECT_EQ(off, want.off) << second << bj << c;
            }
        }
    }
}

// The limiter as a face loop: per-cell ranges, then every face lowers the value of its owner
// and its neighbour.
std::vector<double> face_loop_limiter(const Mesh3d& mesh, std::span<const double> phi, std::span<const Vec3> grad,
                                      std::span<const double> face_phi, bool bj) {
    std::vector<double> lo(phi.begin(), phi.end()), hi = lo, psi(mesh.n_cells, 1.0);
    double g_min = *std::min_element(phi.begin(), phi.end());
    double g_max = *std::max_element(phi.begin(), phi.end());
    auto take = [](double& l, double& h, double v) {
        l = std::min(l, v);
        h = std::max(h, v);
    };
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
        const std::int32_t n = mesh.face_neighbour[f];
        if (n >= 0) {
            take(lo[o], hi[o], phi[n]);
            take(lo[n], hi[n], phi[o]);
        } else if (mesh.face_kind[f] == FaceKind::inlet || mesh.face_kind[f] == FaceKind::wall) {
            take(lo[o], hi[o], face_phi[f]);
            take(g_min, g_max, face_phi[f]);
        }
    }
    const double width = std::max(g_max - g_min, 1e-8 * std::max(std::fabs(g_max), 1e-8));
    const double eps2 = 0.04 * width * width;
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        for (const std::int32_t side : {mesh.face_owner[f], mesh.face_neighbour[f]}) {
            if (side < 0) continue;
            const auto i = static_cast<std::uint64_t>(side);
            psi[i] = std::min(psi[i], limiter_value(phi[i], grad[i], lo[i], hi[i], mesh.face_centre[f],
                                                    mesh.cell_centre[i], bj, eps2));
        }
    }
    return psi;
}

// The cell-by-cell limiter, alone, for the three components at once or in ranges of cells,
// gives the face loop's values.
TEST(MomentumLimiter, OneAndThreeComponentsGiveTheFaceLoopValues) {
    Mesh3d mesh = skewed_mesh();
    const std::uint64_t nc = mesh.n_cells;
    const std::uint64_t nf = mesh.n_faces;
    const CellFaces cf = cell_faces(mesh);
    std::array<std::vector<double>, 3> vel, face_phi;
    std::array<std::vector<Vec3>, 3> grad;
    for (int d = 0; d < 3; ++d) {
        for (std::uint64_t i = 0; i < nc; ++i) {
            vel[d].push_back(wobble(i + 11 * d, 1.0 + d));
            grad[d].push_back(Vec3{wobble(i, 2.0 + d), wobble(i + 5, 1.5), wobble(i + 9, -3.0)});
        }
        for (std::uint64_t f = 0; f < nf; ++f) face_phi[d].push_back(wobble(f + d, 2.5));
    }
    for (const bool bj : {false, true}) {
        MomentumInputs in;
        in.mesh = &mesh;
        in.velocity = {vel[0], vel[1], vel[2]};
        in.barthJespersen = bj;
        in.cf = &cf;
        std::array<std::vector<double>, 3> three;
        for (auto& p : three) p.assign(nc, -1.0);
        momentum_limiters(in, {grad[0], grad[1], grad[2]}, {face_phi[0], face_phi[1], face_phi[2]},
                          {three[0], three[1], three[2]});
        // The two-step form over ranges of cells, last range first, as a caller that limits
        // each block of cells after its gradients would.
        std::array<std::vector<double>, 3> ranged;
        for (auto& p : ranged) p.assign(nc, -1.0);
        const std::array<double, 3> eps2 = momentum_limiter_constants(in, {face_phi[0], face_phi[1], face_phi[2]});
        for (std::uint64_t end = nc; end > 0;) {
            const std::uint64_t start = end > 7 ? end - 7 : 0;
            momentum_limiters_cells(in, {grad[0], grad[1], grad[2]}, {face_phi[0], face_phi[1], face_phi[2]}, eps2,
                                    {ranged[0], ranged[1], ranged[2]}, start, end);
            end = start;
        }
        for (int c = 0; c < 3; ++c) EXPECT_EQ(ranged[c], three[c]) << bj << c;
        std::uint64_t limited = 0;
        for (int c = 0; c < 3; ++c) {
            in.component = c;
            in.grad_phi = grad[c];
            in.face_phi = face_phi[c];
            std::vector<double> one(nc, -1.0);
            momentum_limiter(in, one);
            const std::vector<double> want = face_loop_limiter(mesh, vel[c], grad[c], face_phi[c], bj);
            EXPECT_EQ(one, want) << bj << c;
            EXPECT_EQ(three[c], want) << bj << c;
            limited += static_cast<std::uint64_t>(std::count_if(want.begin(), want.end(), [](double v) { return v < 1.0; }));
        }
        EXPECT_GT(limited, nc);  // the fixture limits many cells
    }
}

}  // namespace
}  // namespace varnok
