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
std::uint64_t min_faces() { return pool_min(kMinParallel, kFacesPerShare); }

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

// The limiter value of one face from d2, the reconstructed change from the cell centre to the
// face centre.
inline double limiter_of_d2(double phi, double d2, double lo, double hi, bool barthJespersen, double eps2) {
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

// The value that an inlet or wall face prescribes to the limiter's ranges.
inline bool face_bounds_range(const Mesh3d& mesh, std::uint64_t f) {
    return mesh.face_neighbour[f] < 0 &&
           (mesh.face_kind[f] == FaceKind::inlet || mesh.face_kind[f] == FaceKind::wall);
}

// The smoothing constants of the Venkatakrishnan limiter of K fields from the range of each
// over the cells and the prescribed face values, per fixed block of cells and of faces, then
// over the blocks; a minimum and a maximum do not depend on the order. The faces are read in
// their own order: a bounding face is a boundary face, which belongs to one cell only.
template <std::size_t K>
std::array<double, K> limiter_eps2(const Mesh3d& mesh, const std::array<std::span<const double>, K>& phi,
                                   const std::array<std::span<const double>, K>& face_phi, bool parallel) {
    const std::uint64_t nc = mesh.n_cells;
    const std::uint64_t nf = mesh.n_faces;
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t cell_blocks = sum_block_count(nc);
    const std::uint64_t blocks = cell_blocks + sum_block_count(nf);
    // Per block, the minimum and the maximum of each field.
    std::vector<std::array<double, 2 * K>> block_range(blocks);
    parallel_for_if(parallel && nc >= min_cells(), blocks, 2, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            std::array<double, 2 * K> range;
            for (std::size_t j = 0; j < K; ++j) {
                range[2 * j] = inf;
                range[2 * j + 1] = -inf;
            }
            if (b < cell_blocks) {
                const std::uint64_t end = std::min(nc, (b + 1) * kSumBlock);
                for (std::uint64_t c = b * kSumBlock; c < end; ++c) {
                    for (std::size_t j = 0; j < K; ++j) {
                        if (!std::isnan(phi[j][c])) take_range(range[2 * j], range[2 * j + 1], phi[j][c]);
                    }
                }
            } else {
                const std::uint64_t start = (b - cell_blocks) * kSumBlock;
                const std::uint64_t end = std::min(nf, start + kSumBlock);
                for (std::uint64_t f = start; f < end; ++f) {
                    if (!face_bounds_range(mesh, f)) continue;
                    for (std::size_t j = 0; j < K; ++j) {
                        if (!std::isnan(face_phi[j][f])) take_range(range[2 * j], range[2 * j + 1], face_phi[j][f]);
                    }
                }
            }
            block_range[b] = range;
        }
    });
    std::array<double, K> eps2{};
    for (std::size_t j = 0; j < K; ++j) {
        double g_min = inf;
        double g_max = -inf;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            g_min = std::min(g_min, block_range[b][2 * j]);
            g_max = std::max(g_max, block_range[b][2 * j + 1]);
        }
        const double spread = g_max - g_min;
        const double floor_width = 1e-8 * std::max(std::fabs(g_max), 1e-8);
        const double width = std::isnan(spread) ? floor_width : std::max(spread, floor_width);
        eps2[j] = 0.04 * width * width;
    }
    return eps2;
}

// K fields limited in one walk of each cell's faces, which finds the neighbours and the face
// offsets once for all of them; each field keeps its own range and its own minimum in the
// cell's face order. Each cell is worked from its own face list, so any split of the cells
// gives the same values.
template <std::size_t K>
void limit_cell_range(const MomentumInputs& in, const std::array<std::span<const double>, K>& phi,
                      const std::array<std::span<const Vec3>, K>& grad,
                      const std::array<std::span<const double>, K>& face_phi, const std::array<double, K>& eps2,
                      const std::array<std::span<double>, K>& psi, std::uint64_t first, std::uint64_t end) {
    const Mesh3d& mesh = *in.mesh;
    const CellFaces& cf = *in.cf;
    for (std::uint64_t c = first; c < end; ++c) {
        // The range of the cell and its neighbours (a NaN cell value keeps a NaN range).
        std::array<double, K> lo;
        std::array<double, K> hi;
        for (std::size_t j = 0; j < K; ++j) lo[j] = hi[j] = phi[j][c];
        for (std::uint64_t k = cf.offsets[c]; k < cf.offsets[c + 1]; ++k) {
            const std::uint64_t f = cf.faces[k];
            const std::int32_t n = mesh.face_neighbour[f];
            if (n >= 0) {
                const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
                const std::uint64_t other = o == c ? static_cast<std::uint64_t>(n) : o;
                for (std::size_t j = 0; j < K; ++j) take_range(lo[j], hi[j], phi[j][other]);
            } else if (face_bounds_range(mesh, f)) {
                for (std::size_t j = 0; j < K; ++j) take_range(lo[j], hi[j], face_phi[j][f]);
            }
        }
        std::array<double, K> value;
        value.fill(1.0);
        for (std::uint64_t k = cf.offsets[c]; k < cf.offsets[c + 1]; ++k) {
            const Vec3 offset = vec3::sub(mesh.face_centre[cf.faces[k]], mesh.cell_centre[c]);
            for (std::size_t j = 0; j < K; ++j) {
                const double d2 = vec3::dot(grad[j][c], offset);
                value[j] = std::min(value[j], limiter_of_d2(phi[j][c], d2, lo[j], hi[j], in.barthJespersen, eps2[j]));
            }
        }
        for (std::size_t j = 0; j < K; ++j) psi[j][c] = value[j];
    }
}

template <std::size_t K>
void limit_cells(const MomentumInputs& in, const std::array<std::span<const double>, K>& phi,
                 const std::array<std::span<const Vec3>, K>& grad, const std::array<std::span<const double>, K>& face_phi,
                 const std::array<double, K>& eps2, const std::array<std::span<double>, K>& psi) {
    parallel_for_if(in.parallel, in.mesh->n_cells, min_cells(), [&](std::uint64_t first, std::uint64_t end) {
        limit_cell_range<K>(in, phi, grad, face_phi, eps2, psi, first, end);
    });
}

}  // namespace

double limiter_value(double phi, const Vec3& grad, double lo, double hi, const Vec3& face_centre,
                     const Vec3& cell_centre, bool barthJespersen, double eps2) {
    return limiter_of_d2(phi, vec3::dot(grad, vec3::sub(face_centre, cell_centre)), lo, hi, barthJespersen, eps2);
}

void momentum_limiter(const MomentumInputs& in, std::span<double> psi) {
    const std::span<const double> phi = in.velocity[in.component];
    const std::array<double, 1> eps2 = limiter_eps2<1>(*in.mesh, {phi}, {in.face_phi}, in.parallel);
    limit_cells<1>(in, {phi}, {in.grad_phi}, {in.face_phi}, eps2, {psi});
}

void momentum_limiters(const MomentumInputs& in, const std::array<std::span<const Vec3>, 3>& grads,
                       const std::array<std::span<const double>, 3>& face_phi,
                       const std::array<std::span<double>, 3>& psi) {
    const std::array<double, 3> eps2 = limiter_eps2<3>(*in.mesh, in.velocity, face_phi, in.parallel);
    limit_cells<3>(in, in.velocity, grads, face_phi, eps2, psi);
}

std::array<double, 3> momentum_limiter_constants(const MomentumInputs& in,
                                                 const std::array<std::span<const double>, 3>& face_phi) {
    return limiter_eps2<3>(*in.mesh, in.velocity, face_phi, in.parallel);
}

void momentum_limiters_cells(const MomentumInputs& in, const std::array<std::span<const Vec3>, 3>& grads,
                             const std::array<std::span<const double>, 3>& face_phi,
                             const std::array<double, 3>& eps2, const std::array<std::span<double>, 3>& psi,
                             std::uint64_t first, std::uint64_t end) {
    limit_cell_range<3>(in, in.velocity, grads, face_phi, eps2, psi, first, end);
}

void momentum_face_terms(const MomentumInputs& in, std::span<const double> psi, std::span<double> face_term) {
    const Mesh3d& mesh = *in.mesh;
    const bool second = in.secondOrder && !psi.empty();
    parallel_for_if(in.parallel, mesh.n_faces, min_faces(), [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t f = first; f < end; ++f) {
            const std::int32_t n = mesh.face_neighbour[f];
            if (n < 0) continue;
            const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
            const auto nn = static_cast<std::uint64_t>(n);
            const Vec3 g_mean = vec3::scale(vec3::add(in.grad_phi[o], in.grad_phi[nn]), 0.5);
            const double b = in.mu * vec3::dot(g_mean, mesh.face_nonorth[f]);
            double corr = 0.0;
            if (second) {
                const double flux = in.flux[f];
                const std::uint64_t up = flux >= 0.0 ? o : nn;
                corr = flux * psi[up] * vec3::dot(in.grad_phi[up], vec3::sub(mesh.face_centre[f], mesh.cell_centre[up]));
            }
            face_term[f] = b - corr;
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
    const CsrPattern& pattern = *in.pattern;
    const bool off_diag = !in.keepOffDiag;
    for (std::uint64_t cell = first; cell < end; ++cell) {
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
            const std::int32_t n = mesh.face_neighbour[f];
            if (n >= 0) {
                const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
                // The neighbour's share is the owner's negated; subtracting it adds exactly
                // what the neighbour's own (C - B) would.
                if (cell == o) {
                    diag += f_plus + dcoef;
                    rhs += ctx.face_term[f];
                    if (off_diag) add_off_diag(in, ctx.offDiag, cell, k, static_cast<std::uint64_t>(n), f_minus + dcoef);
                } else {
                    diag += f_minus + dcoef;
                    rhs -= ctx.face_term[f];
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
                       std::span<double> rhs, std::span<double> psi, std::span<double> face_term) {
    const std::uint64_t nc = in.mesh->n_cells;
    std::vector<double> own_psi;
    if (in.secondOrder && in.limiter.empty() && psi.size() < nc) {
        own_psi.resize(nc);
        psi = own_psi;
    }
    std::vector<double> own_face_term;
    if (face_term.size() < in.mesh->n_faces) {
        own_face_term.resize(in.mesh->n_faces);
        face_term = own_face_term;
    }
    std::span<const double> limiter = in.limiter;
    if (in.secondOrder && limiter.empty()) {
        momentum_limiter(in, psi);
        limiter = psi.first(nc);
    }
    momentum_face_terms(in, in.secondOrder ? limiter : std::span<const double>{}, face_term);
    // Every row writes its own diag, rhs and pattern entries, so the rows start from zero in
    // the loop that assembles them.
    const MomentumAssemblyContext ctx{&in, face_term, offDiag, diag, rhs};
    parallel_for_if(in.parallel, nc, min_cells(),
                    [&ctx](std::uint64_t first, std::uint64_t end) { momentum_assembly_task(ctx, first, end); });
}

}  // namespace varnok
