#include "incompressible3d/mesh/gradients.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "service/foundation/blocked.hpp"
#include "service/foundation/pool.hpp"

namespace varnok {

namespace {

constexpr std::uint64_t pool_min_cells = 8192;

// Gaussian elimination with partial pivoting on the symmetric 3x3 normal equations, solving
// every right side with the same pivots. Returns false (solutions left zero) on a pivot
// below the absolute threshold.
template <std::size_t N>
bool solve_normal(const SymSums& a, std::array<Vec3, N>& b) {
    double m[3][3] = {{a[0], a[1], a[2]}, {a[1], a[3], a[4]}, {a[2], a[4], a[5]}};
    const double tiny = 1e-30;
    auto swap_rows = [&](int r, int s) {
        for (int c = 0; c < 3; ++c) std::swap(m[r][c], m[s][c]);
        for (auto& rhs : b) std::swap(rhs[r], rhs[s]);
    };
    auto fail = [&] {
        for (auto& rhs : b) rhs = Vec3{0.0, 0.0, 0.0};
        return false;
    };

    int pivot = 0;
    double best = std::fabs(m[0][0]);
    for (int r = 1; r < 3; ++r) {
        if (std::fabs(m[r][0]) > best) {
            best = std::fabs(m[r][0]);
            pivot = r;
        }
    }
    if (best < tiny) return fail();
    if (pivot != 0) swap_rows(0, pivot);
    for (int r = 1; r < 3; ++r) {
        double f = m[r][0] / m[0][0];
        for (int c = 0; c < 3; ++c) m[r][c] -= f * m[0][c];
        for (auto& rhs : b) rhs[r] -= f * rhs[0];
    }

    if (std::fabs(m[2][1]) > std::fabs(m[1][1])) swap_rows(1, 2);
    if (std::fabs(m[1][1]) < tiny) return fail();
    {
        double f = m[2][1] / m[1][1];
        for (int c = 1; c < 3; ++c) m[2][c] -= f * m[1][c];
        for (auto& rhs : b) rhs[2] -= f * rhs[1];
    }
    if (std::fabs(m[2][2]) < tiny) return fail();

    for (auto& rhs : b) {
        double z = rhs[2] / m[2][2];
        double y = (rhs[1] - m[1][2] * z) / m[1][1];
        double x = (rhs[0] - m[0][1] * y - m[0][2] * z) / m[0][0];
        rhs = Vec3{x, y, z};
    }
    return true;
}

void add_outer(SymSums& a, const Vec3& d, double w) {
    a[0] += w * d[0] * d[0];
    a[1] += w * d[0] * d[1];
    a[2] += w * d[0] * d[2];
    a[3] += w * d[1] * d[1];
    a[4] += w * d[1] * d[2];
    a[5] += w * d[2] * d[2];
}

// Both systems take the same outer product, formed once.
void add_outer2(SymSums& a, SymSums& a2, const Vec3& d, double w) {
    const double p[6] = {w * d[0] * d[0], w * d[0] * d[1], w * d[0] * d[2],
                         w * d[1] * d[1], w * d[1] * d[2], w * d[2] * d[2]};
    for (int i = 0; i < 6; ++i) {
        a[i] += p[i];
        a2[i] += p[i];
    }
}

// Src gives has_value(f), value(i, cell), face_value(i, f) and store(cell, gradients); the sums
// are the same whichever way the fields are laid out.
template <std::size_t N, class Src>
inline void add_interior_deltas(const Src& src, const Vec3& d, double w, std::uint64_t o, std::uint64_t n,
                                std::array<Vec3, N>& b) {
    for (std::size_t i = 0; i < N; ++i) {
        double delta = src.value(i, n) - src.value(i, o);
        b[i] = vec3::add(b[i], vec3::scale(d, w * delta));
    }
}

// Boundary face f of its owner c.
template <std::size_t N, class Src>
inline void add_boundary_face(const Mesh3d& mesh, const Src& src, std::uint64_t f, std::uint64_t c, SymSums& a,
                              std::array<Vec3, N>& b) {
    if (src.has_value(f)) {
        Vec3 d = vec3::sub(mesh.face_centre[f], mesh.cell_centre[c]);
        double w = 1.0 / std::max(vec3::norm(d), 1e-30);
        add_outer(a, d, w);
        for (std::size_t i = 0; i < N; ++i) {
            double delta = src.face_value(i, f) - src.value(i, c);
            b[i] = vec3::add(b[i], vec3::scale(d, w * delta));
        }
        return;
    }
    // No value: a mirrored neighbour with the same value holds the normal gradient at 0.
    const Vec3& s = mesh.face_area[f];
    double s2 = vec3::dot(s, s);
    if (s2 == 0.0) return;
    Vec3 n = vec3::scale(s, 1.0 / std::sqrt(s2));
    double len = vec3::norm(vec3::sub(mesh.face_centre[f], mesh.cell_centre[c]));
    add_outer(a, n, len);
}

// The faces of cell c that enter its fit, in its list's order: interior faces with the centre
// difference d from owner to neighbour (the same products from either side) and its weight,
// and the boundary faces that c owns.
template <class Interior, class Boundary>
inline void visit_fit_faces(const Mesh3d& mesh, const CellFaces& cf, std::uint64_t c, Interior&& interior,
                            Boundary&& boundary) {
    for (std::uint64_t k = cf.offsets[c]; k < cf.offsets[c + 1]; ++k) {
        const std::uint64_t f = cf.faces[k];
        const auto o = static_cast<std::uint64_t>(mesh.face_owner[f]);
        const std::int32_t nb = mesh.face_neighbour[f];
        if (nb >= 0) {
            const auto n = static_cast<std::uint64_t>(nb);
            const Vec3 d = vec3::sub(mesh.cell_centre[n], mesh.cell_centre[o]);
            const double w = 1.0 / std::max(vec3::norm(d), 1e-30);
            interior(d, w, o, n);
        } else if (o == c) {
            boundary(f);
        }
    }
}

template <std::size_t N, class Src>
void gradient_cells(const Mesh3d& mesh, const CellFaces& cf, const Src& src, std::uint64_t first,
                    std::uint64_t end) {
    for (std::uint64_t c = first; c < end; ++c) {
        SymSums a{};
        std::array<Vec3, N> b{};
        visit_fit_faces(
            mesh, cf, c,
            [&](const Vec3& d, double w, std::uint64_t o, std::uint64_t n) {
                add_outer(a, d, w);
                add_interior_deltas<N>(src, d, w, o, n, b);
            },
            [&](std::uint64_t f) { add_boundary_face<N>(mesh, src, f, c, a, b); });
        solve_normal<N>(a, b);
        src.store(c, b);
    }
}

// Two groups of fields with flags of their own: the interior faces are worked once for both,
// each group keeps its own sums (in the same order as a fit of its own) and its own solve.
template <std::size_t N, class Src, std::size_t M, class Src2>
void gradient_cells2(const Mesh3d& mesh, const CellFaces& cf, const Src& src, const Src2& src2,
                     std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t c = first; c < end; ++c) {
        SymSums a{};
        SymSums a2{};
        std::array<Vec3, N> b{};
        std::array<Vec3, M> b2{};
        // Until the first boundary face both matrices take the same terms, so the second is
        // the first's copy from there on.
        bool split = false;
        visit_fit_faces(
            mesh, cf, c,
            [&](const Vec3& d, double w, std::uint64_t o, std::uint64_t n) {
                if (split) {
                    add_outer2(a, a2, d, w);
                } else {
                    add_outer(a, d, w);
                }
                add_interior_deltas<N>(src, d, w, o, n, b);
                add_interior_deltas<M>(src2, d, w, o, n, b2);
            },
            [&](std::uint64_t f) {
                if (!split) a2 = a;
                split = true;
                add_boundary_face<N>(mesh, src, f, c, a, b);
                add_boundary_face<M>(mesh, src2, f, c, a2, b2);
            });
        if (!split || std::memcmp(a.data(), a2.data(), sizeof(SymSums)) == 0) {
            // A cell whose boundary faces (if any) enter both fits alike has one matrix for
            // both: one elimination serves every right side, each worked as in a solve of its
            // own. Equal bits, not equal values, so that a signed zero cannot pivot apart.
            std::array<Vec3, N + M> both;
            std::copy(b.begin(), b.end(), both.begin());
            std::copy(b2.begin(), b2.end(), both.begin() + N);
            solve_normal<N + M>(a, both);
            std::copy(both.begin(), both.begin() + N, b.begin());
            std::copy(both.begin() + N, both.end(), b2.begin());
        } else {
            solve_normal<N>(a, b);
            solve_normal<M>(a2, b2);
        }
        src.store(c, b);
        src2.store(c, b2);
    }
}

template <std::size_t N>
struct SplitFields {
    const LsqGradientContext<N>& ctx;
    bool has_value(std::uint64_t f) const { return ctx.face_has_value[f] != 0; }
    double value(std::size_t i, std::uint64_t c) const { return ctx.values[i][c]; }
    double face_value(std::size_t i, std::uint64_t f) const {
        return ctx.face_values[i].empty() ? 0.0 : ctx.face_values[i][f];
    }
    void store(std::uint64_t c, const std::array<Vec3, N>& b) const {
        for (std::size_t i = 0; i < N; ++i) ctx.grads[i][c] = b[i];
    }
};

template <std::size_t N>
void gradient_cells(const LsqGradientContext<N>& ctx, std::uint64_t first, std::uint64_t end) {
    gradient_cells<N>(*ctx.mesh, *ctx.cf, SplitFields<N>{ctx}, first, end);
}

// One field whose gradients go to an output that starts at cell `first`.
struct ShiftedField {
    std::span<const double> values;
    std::span<const std::uint8_t> face_has_value;
    std::span<const double> face_values;
    std::span<Vec3> grad;
    std::uint64_t first = 0;
    bool has_value(std::uint64_t f) const { return face_has_value[f] != 0; }
    double value(std::size_t, std::uint64_t c) const { return values[c]; }
    double face_value(std::size_t, std::uint64_t f) const { return face_values.empty() ? 0.0 : face_values[f]; }
    void store(std::uint64_t c, const std::array<Vec3, 1>& b) const { grad[c - first] = b[0]; }
};

struct PackedFields {
    std::span<const std::uint8_t> face_has_value;
    std::span<const std::array<double, 5>> values;
    std::span<const std::array<double, 5>> face_values;
    std::span<std::array<Vec3, 5>> grads;
    bool has_value(std::uint64_t f) const { return !face_has_value.empty() && face_has_value[f] != 0; }
    double value(std::size_t i, std::uint64_t c) const { return values[c][i]; }
    double face_value(std::size_t i, std::uint64_t f) const { return face_values[f][i]; }
    void store(std::uint64_t c, const std::array<Vec3, 5>& b) const { grads[c] = b; }
};

template <std::size_t N>
void run_gradient(const LsqGradientContext<N>& ctx, bool parallel, std::uint64_t min_n = pool_min_cells) {
    const std::uint64_t n = ctx.mesh->n_cells;
    if (n == 0) return;
    parallel_for_if(parallel, n, min_n,
                    [&ctx](std::uint64_t first, std::uint64_t end) { gradient_cells<N>(ctx, first, end); });
}

}  // namespace

CellFaces cell_faces(const Mesh3d& mesh) {
    CellFaces cf;
    cf.offsets.assign(mesh.n_cells + 1, 0);
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        ++cf.offsets[static_cast<std::uint64_t>(mesh.face_owner[f]) + 1];
        if (mesh.face_neighbour[f] >= 0) ++cf.offsets[static_cast<std::uint64_t>(mesh.face_neighbour[f]) + 1];
    }
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c) cf.offsets[c + 1] += cf.offsets[c];
    cf.faces.resize(cf.offsets[mesh.n_cells]);
    std::vector<std::uint64_t> cursor(cf.offsets.begin(), cf.offsets.end() - 1);
    for (std::uint64_t f = 0; f < mesh.n_faces; ++f) {
        cf.faces[cursor[static_cast<std::uint64_t>(mesh.face_owner[f])]++] = f;
        if (mesh.face_neighbour[f] >= 0) cf.faces[cursor[static_cast<std::uint64_t>(mesh.face_neighbour[f])]++] = f;
    }
    return cf;
}

Vec3 solve_normal_3x3(const SymSums& a, const Vec3& b) {
    std::array<Vec3, 1> rhs{b};
    solve_normal<1>(a, rhs);
    return rhs[0];
}

std::array<Vec3, 3> solve_normal_3x3_rhs3(const SymSums& a, const std::array<Vec3, 3>& b) {
    std::array<Vec3, 3> rhs = b;
    solve_normal<3>(a, rhs);
    return rhs;
}

std::array<Vec3, 5> solve_normal_3x3_rhs5(const SymSums& a, const std::array<Vec3, 5>& b) {
    std::array<Vec3, 5> rhs = b;
    solve_normal<5>(a, rhs);
    return rhs;
}

void lsq_gradient(const Mesh3d& mesh, std::span<const double> values,
                  std::span<const std::uint8_t> face_has_value, std::span<const double> face_values,
                  std::span<Vec3> grad, const CellFaces& cf, bool parallel) {
    LsqGradientContext<1> ctx{&mesh, {values}, face_has_value, {face_values}, {grad}, &cf};
    run_gradient<1>(ctx, parallel, pool_min(pool_min_cells, kCellsPerShare));
}

void lsq_gradient3(const Mesh3d& mesh, const std::array<std::span<const double>, 3>& values,
                   std::span<const std::uint8_t> face_has_value,
                   const std::array<std::span<const double>, 3>& face_values,
                   const std::array<std::span<Vec3>, 3>& grads, const CellFaces& cf, bool parallel) {
    LsqGradientContext<3> ctx{&mesh, values, face_has_value, face_values, grads, &cf};
    run_gradient<3>(ctx, parallel, pool_min(pool_min_cells, kCellsPerShare));
}

void lsq_gradient_cells(const Mesh3d& mesh, std::span<const double> values,
                        std::span<const std::uint8_t> face_has_value, std::span<const double> face_values,
                        std::span<Vec3> grad, const CellFaces& cf, std::uint64_t first, std::uint64_t end) {
    gradient_cells<1>(mesh, cf, ShiftedField{values, face_has_value, face_values, grad, first}, first, end);
}

void lsq_gradient3_and_1_cells(const Mesh3d& mesh, const std::array<std::span<const double>, 3>& values,
                               std::span<const std::uint8_t> face_has_value,
                               const std::array<std::span<const double>, 3>& face_values,
                               const std::array<std::span<Vec3>, 3>& grads, std::span<const double> second,
                               std::span<const std::uint8_t> second_has_value,
                               std::span<const double> second_face_values, std::span<Vec3> second_grad,
                               const CellFaces& cf, std::uint64_t first, std::uint64_t end) {
    const LsqGradientContext<3> ctx{&mesh, values, face_has_value, face_values, grads, &cf};
    const LsqGradientContext<1> ctx2{&mesh, {second}, second_has_value, {second_face_values}, {second_grad}, &cf};
    gradient_cells2<3, SplitFields<3>, 1, SplitFields<1>>(mesh, cf, SplitFields<3>{ctx}, SplitFields<1>{ctx2}, first,
                                                           end);
}

void lsq_gradient5(const Mesh3d& mesh, const std::array<std::span<const double>, 5>& values,
                   std::span<const std::uint8_t> face_has_value,
                   const std::array<std::span<const double>, 5>& face_values,
                   const std::array<std::span<Vec3>, 5>& grads, const CellFaces& cf, bool parallel) {
    LsqGradientContext<5> ctx{&mesh, values, face_has_value, face_values, grads, &cf};
    run_gradient<5>(ctx, parallel);
}

void lsq_gradient5_packed(const Mesh3d& mesh, std::span<const std::array<double, 5>> values,
                          std::span<const std::uint8_t> face_has_value,
                          std::span<const std::array<double, 5>> face_values,
                          std::span<std::array<Vec3, 5>> grads, const CellFaces& cf, std::uint64_t first,
                          std::uint64_t end) {
    const PackedFields src{face_has_value, values, face_values, grads};
    gradient_cells<5>(mesh, cf, src, first, end);
}

}  // namespace varnok
