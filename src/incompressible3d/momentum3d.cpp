#include "incompressible3d/momentum3d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "service/foundation/blocked.hpp"
#include "service/foundation/pool.hpp"

namespace varnok {

namespace {

constexpr std::uint64_t kMinParallel = 8192;

std::uint64_t min_cells() { return pool_min(kMinParallel, kCellsPerShare); }

// Adds a neighbour coefficient to the entry of `row` whose column is `col` (entry k of the
// cell-face lists). A negative or NaN coefficient (only from a negative diffusion factor) stays
// out of the matrix so that every stored neighbour coefficient is non-negative.
inline void add_off_diag(const MomentumInputs& in, std::span<double> offDiag, std::uint64_t row,
                         std::uint64_t k, std::uint64_t col, double coef) {
    if (!(coef >= 0.0)) return;
    const std::uint64_t e = face_entry(*in.pattern, in.slots, row, k, col);
    if (e != UINT64_MAX) offDiag[e] += coef;
}

inline void take_range(double& lo, double& hi, double value) {
    if (value < lo) lo = value;
    if (value > hi) hi = value;
}

}  // namespace

double limiter_value(double phi, const Vec3& grad, double lo, double hi, const Vec3& face_centre,
                     const Vec3& cell_centre, bool barthJespersen, double eps2) {
    const double d2 = vec3::dot(grad, vec3::sub(face_centre, cell_centre));
    const double d1 = d2 >= 0.0 ? hi - phi : lo - phi;
    if (std::fabs(d2) < 1e-16) return 1.0;
    double r;
    if (barthJespersen) {
        r = d1 / d2;
    } else {
        r = ((d1 * d1 + eps2) * d2 + 2.0 * d2 * d2 * d1) / ((d1 * d1 + 2.0 * d2 * d2 + d1 * d2 + eps2) * d2);
    }
    return std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 1.0);
}

namespace {

// The value that an inlet or wall face prescribes to the limiter's ranges.
inline bool face_bounds_range(const Mesh3d& mesh, std::uint64_t f) {
    return mesh.face_neighbour[f] < 0 &&
           (mesh.face_kind[f] == FaceKind::inlet || mesh.face_kind[f] == FaceKind::wall);
}

}  // namespace

void momentum_limiter(const MomentumInputs& in, std::span<double> psi) {
    const Mesh3d& mesh = *in.mesh;
    const CellFaces& cf = *in.cf;
    const std::span<const double> phi = in.velocity[in.component];
    const std::uint64_t nc = mesh.n_cells;
    const double inf = std::numeric_limits<double>::infinity();

    // The range of the field over the cells and the prescribed face values, per fixed block
    // of cells and of faces, then over the blocks; a minimum and a maximum do not depend on
    // the order. The faces are read in their own order: a bounding face is a boundary face,
    // which belongs to one cell only.
    const std::uint64_t nf = mesh.n_faces;
    const std::uint64_t cell_blocks = sum_block_count(nc);
    const std::uint64_t blocks = cell_blocks + sum_block_count(nf);
    std::vector<double> block_range(2 * blocks);
    parallel_for_if(in.parallel && nc >= min_cells(), blocks, 2, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            double lo = inf;
            double hi = -inf;
            if (b < cell_blocks) {
                const std::uint64_t end = std::min(nc, (b + 1) * kSumBlock);
                for (std::uint64_t c = b * kSumBlock; c < end; ++c) {
                    if (!std::isnan(phi[c])) take_range(lo, hi, phi[c]);
                }
            } else {
                const std::uint64_t start = (b - cell_blocks) * kSumBlock;
                const std::uint64_t end = std::min(nf, start + kSumBlock);
                for (std::uint64_t f = start; f < end; ++f) {
                    if (face_bounds_range(mesh, f) && !std::isnan(in.face_phi[f])) take_range(lo, hi, in.face_phi[f]);
                }
            }
            block_range[2 * b] = lo;
            block_range[2 * b + 1] = hi;
        }
    });
    double g_min = inf;
    double g_max = -inf;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        g_min = std::min(g_min, block_range[2 * b]);
        g_max = std::max(g_max, block_range[2 * b + 1]);
    }
    const double spread = g_max - g_min;
    const double floor_width = 1e-8 * std::max(std::fabs(g_max), 1e-8);
    const double width = std::isnan(spread) ? floor_width : std::max(spread, floor_width);
    const double eps2 = 0.04 * width * width;

    parallel_for_if(in.parallel, nc, min_cells(), [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t c = first; c < end; ++c) {
            // The range of the cell and its neighbours (a NaN cell value keeps a NaN range).
            double lo = phi[c];
            double hi = phi[c];
            for (std::uint64_t k = cf.offsets[c]; k < cf.offsets[c + 1]; ++k) {
                const std::uint64_t f = cf.faces[k];
                const std::int32_t n = mesh.face_neighbour[f];
                if (n >= 0) {
                    const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
                    take_range(lo, hi, phi[o == c ? static_cast<std::uint64_t>(n) : o]);
                } else if (face_bounds_range(mesh, f)) {
                    take_range(lo, hi, in.face_phi[f]);
                }
            }
            double value = 1.0;
            for (std::uint64_t k = cf.offsets[c]; k < cf.offsets[c + 1]; ++k) {
                const std::uint64_t f = cf.faces[k];
                value = std::min(value, limiter_value(phi[c], in.grad_phi[c], lo, hi, mesh.face_centre[f],
                                                      mesh.cell_centre[c], in.barthJespersen, eps2));
            }
            psi[c] = value;
        }
    });
}

void momentum_assembly_task(const MomentumAssemblyContext& ctx, std::uint64_t first,
                            std::uint64_t end) {
    const MomentumInputs& in = *ctx.in;
    const Mesh3d& mesh = *in.mesh;
    const CellFaces& cf = *in.cf;
    const int c = in.component;
    const std::span<const double> phi = in.velocity[c];
    const bool second = in.secondOrder && !ctx.psi.empty();
    const CsrPattern& pattern = *in.pattern;
    for (std::uint64_t cell = first; cell < end; ++cell) {
        const bool off_diag = !in.keepOffDiag;
        if (off_diag) {
            for (std::uint64_t e = pattern.rowStart[cell]; e < pattern.rowStart[cell + 1]; ++e) ctx.offDiag[e] = 0.0;
        }
        double diag = 0.0;
        double rhs = 0.0;
        for (std::uint64_t k = cf.offsets[cell]; k < cf.offsets[cell + 1]; ++k) {
            const std::uint64_t f = cf.faces[k];
            const double flux = in.flux[f];
            const double f_plus = std::max(flux, 0.0);
            const double f_minus = std::max(-flux, 0.0);
            const double dcoef = in.mu * mesh.face_coef[f];
            const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
            const std::int32_t n = mesh.face_neighbour[f];
            if (n >= 0) {
                const auto nn = static_cast<std::uint64_t>(n);
                const Vec3 g_mean = vec3::scale(vec3::add(in.grad_phi[o], in.grad_phi[nn]), 0.5);
                const double b = in.mu * vec3::dot(g_mean, mesh.face_nonorth[f]);
                double corr = 0.0;
                if (second) {
                    const std::uint64_t up = flux >= 0.0 ? o : nn;
                    corr = flux * ctx.psi[up] *
                           vec3::dot(in.grad_phi[up], vec3::sub(mesh.face_centre[f], mesh.cell_centre[up]));
                }
                if (cell == o) {
                    diag += f_plus + dcoef;
                    rhs += b - corr;
                    if (off_diag) add_off_diag(in, ctx.offDiag, cell, k, nn, f_minus + dcoef);
                } else {
                    diag += f_minus + dcoef;
                    rhs += corr - b;
                    if (off_diag) add_off_diag(in, ctx.offDiag, cell, k, o, f_plus + dcoef);
                }
                continue;
            }
            switch (mesh.face_kind[f]) {
                case FaceKind::inlet:
                case FaceKind::wall:
                    diag += f_plus + dcoef;
                    rhs += (f_minus + dcoef) * in.face_phi[f];
                    break;
                case FaceKind::outlet:
                    diag += f_plus;
                    if (flux < 0.0) rhs += -flux * phi[cell];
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
                case FaceKind::interior:
                case FaceKind::far_field:
                    break;
            }
        }
        rhs -= mesh.cell_volume[cell] * in.grad_p[cell][c];
        ctx.diag[cell] = diag;
        ctx.rhs[cell] = rhs;
    }
}

void assemble_momentum(const MomentumInputs& in, std::span<double> offDiag, std::span<double> diag,
                       std::span<double> rhs, std::span<double> psi) {
    const std::uint64_t nc = in.mesh->n_cells;
    std::vector<double> own_psi;
    if (in.secondOrder && psi.size() < nc) {
        own_psi.resize(nc);
        psi = own_psi;
    }
    if (in.secondOrder) momentum_limiter(in, psi);
    // Every row writes its own diag, rhs and pattern entries, so the rows start from zero in
    // the loop that assembles them.
    const MomentumAssemblyContext ctx{&in, in.secondOrder ? psi.first(nc) : std::span<double>{}, offDiag, diag, rhs};
    parallel_for_if(in.parallel, nc, min_cells(),
                    [&ctx](std::uint64_t first, std::uint64_t end) { momentum_assembly_task(ctx, first, end); });
}

}  // namespace varnok
