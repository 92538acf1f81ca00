// ctest-labels: concurrency
#include "incompressible3d/mesh/gradients.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/pool_environment.hpp"

namespace varnok {
namespace {

struct Linear {
    double c0, cx, cy, cz;
    double at(const Vec3& p) const { return c0 + cx * p[0] + cy * p[1] + cz * p[2]; }
};

struct Field {
    std::vector<double> cells, faces;
};

Field sample(const Mesh3d& m, const Linear& f) {
    Field out;
    for (const Vec3& c : m.cell_centre) out.cells.push_back(f.at(c));
    for (const Vec3& c : m.face_centre) out.faces.push_back(f.at(c));
    return out;
}

std::vector<Vec3> gradient(const Mesh3d& m, const Field& f, const std::vector<std::uint8_t>& flags,
                           bool parallel) {
    CellFaces cf = cell_faces(m);
    std::vector<Vec3> g(m.n_cells, Vec3{7, 7, 7});
    lsq_gradient(m, f.cells, flags, f.faces, g, cf, parallel);
    return g;
}

std::vector<Mesh3d> test_meshes() {
    std::vector<Mesh3d> out;
    out.push_back(*box_mesh(1.5, 0.7, 0.4, 5, 3, 2));
    out.push_back(*pipe_mesh(PipeParams{0.5, 2.0, 8, 3, 2, 2, 0.45}));
    return out;
}

TEST(LsqGradient, LinearFieldsAreExactWithBoundaryValues) {
    const std::vector<Linear> fields{{1, 2, -3, 0.5}, {-4, 0, 0, 9}, {0.25, 1e3, 1e-3, -7}};
    for (const Mesh3d& m : test_meshes()) {
        const std::vector<std::uint8_t> flags(m.n_faces, 1);
        for (const Linear& lin : fields) {
            std::vector<Vec3> g = gradient(m, sample(m, lin), flags, false);
            const double scale = std::fabs(lin.cx) + std::fabs(lin.cy) + std::fabs(lin.cz);
            for (std::uint64_t c = 0; c < m.n_cells; ++c) {
                EXPECT_NEAR(g[c][0], lin.cx, 1e-10 * scale) << c;
                EXPECT_NEAR(g[c][1], lin.cy, 1e-10 * scale) << c;
                EXPECT_NEAR(g[c][2], lin.cz, 1e-10 * scale) << c;
            }
        }
    }
}

TEST(LsqGradient, FacesWithoutValuesHoldTheNormalGradientAtZero) {
    // A field that varies along x only, with values only on the x ends: the y and z walls carry
    // no value, so the fit stays exact and their normal component stays 0.
    Mesh3d m = *box_mesh(2, 1, 1, 4, 3, 3);
    std::vector<std::uint8_t> flags(m.n_faces, 0);
    for (std::uint64_t f = 0; f < m.n_faces; ++f)
        flags[f] = m.face_kind[f] == FaceKind::inlet || m.face_kind[f] == FaceKind::outlet;
    std::vector<Vec3> g = gradient(m, sample(m, {3, 5, 0, 0}), flags, false);
    for (const Vec3& gc : g) {
        EXPECT_NEAR(gc[0], 5, 1e-12);
        EXPECT_NEAR(gc[1], 0, 1e-12);
        EXPECT_NEAR(gc[2], 0, 1e-12);
    }
    // A constant field with no boundary values at all has zero gradient everywhere.
    Field flat{std::vector<double>(m.n_cells, 2.5), std::vector<double>(m.n_faces, 0.0)};
    for (const Vec3& gc : gradient(m, flat, std::vector<std::uint8_t>(m.n_faces, 0), false))
        EXPECT_EQ(gc, (Vec3{0, 0, 0}));
    // A lone cell with only value-free boundary faces: zero right side, zero gradient.
    Mesh3d one = *box_mesh(1, 1, 1, 1, 1, 1);
    Field lone{{4.0}, std::vector<double>(one.n_faces, 9.0)};
    EXPECT_EQ(gradient(one, lone, std::vector<std::uint8_t>(one.n_faces, 0), false)[0], (Vec3{0, 0, 0}));
}

TEST(LsqGradient, SingularCellsGetZeroInEveryField) {
    // Two cells joined by one face and nothing else: each cell's matrix has rank one. A third
    // cell sits on the first one's centre: a zero offset adds nothing.
    Mesh3d m;
    m.n_cells = 3;
    m.n_faces = 2;
    m.cell_centre = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}};
    m.face_owner = {0, 0};
    m.face_neighbour = {1, 2};
    m.face_area = {{1, 0, 0}, {1, 0, 0}};
    m.face_centre = {{0.5, 0, 0}, {0, 0, 0}};
    CellFaces cf = cell_faces(m);
    const std::vector<double> a{1, 2, 3}, b{0, -5, 1};
    const std::vector<std::uint8_t> flags(2, 0);
    const std::vector<double> none(2, 0.0);
    std::vector<Vec3> g1(3, Vec3{9, 9, 9}), g2(3, Vec3{9, 9, 9}), g3(3, Vec3{9, 9, 9});
    lsq_gradient3(m, {a, b, a}, flags, {none, none, none}, {g1, g2, g3}, cf, false);
    for (const auto* g : {&g1, &g2, &g3})
        for (const Vec3& gc : *g) EXPECT_EQ(gc, (Vec3{0, 0, 0}));
}

TEST(LsqGradient, MultiFieldFormsMatchTheSingleFieldForm) {
    Mesh3d m = *pipe_mesh(PipeParams{0.5, 2.0, 8, 3, 2, 2, 0.45});
    CellFaces cf = cell_faces(m);
    std::vector<std::uint8_t> flags(m.n_faces, 0);
    for (std::uint64_t f = 0; f < m.n_faces; f += 3) flags[f] = 1;  // a mix of both boundary rules
    std::vector<Field> fields;
    for (int k = 0; k < 5; ++k) {
        Field f = sample(m, {double(k), 1.0 + k, -2.0 * k, 0.5});
        for (std::uint64_t c = 0; c < m.n_cells; ++c) f.cells[c] += std::sin(3.0 * c + k);  // not linear
        fields.push_back(f);
    }
    std::vector<std::vector<Vec3>> single(5, std::vector<Vec3>(m.n_cells));
    for (int k = 0; k < 5; ++k) lsq_gradient(m, fields[k].cells, flags, fields[k].faces, single[k], cf, false);

    std::vector<std::vector<Vec3>> five(5, std::vector<Vec3>(m.n_cells));
    lsq_gradient5(m, {fields[0].cells, fields[1].cells, fields[2].cells, fields[3].cells, fields[4].cells},
                  flags, {fields[0].faces, fields[1].faces, fields[2].faces, fields[3].faces, fields[4].faces},
                  {five[0], five[1], five[2], five[3], five[4]}, cf, false);
    std::vector<std::vector<Vec3>> three(3, std::vector<Vec3>(m.n_cells));
    lsq_gradient3(m, {fields[2].cells, fields[3].cells, fields[4].cells}, flags,
                  {fields[2].faces, fields[3].faces, fields[4].faces}, {three[0], three[1], three[2]}, cf, false);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(five[k], single[k]) << k;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(three[k], single[k + 2]) << k;

    // Three fields and one more with flags of its own (here the other boundary faces, with or
    // without face values) in one pass, as the two calls give them.
    std::vector<std::uint8_t> other(m.n_faces);
    for (std::uint64_t f = 0; f < m.n_faces; ++f) other[f] = flags[f] == 0;
    for (const bool values : {true, false}) {
        const std::span<const double> faces1 = values ? std::span<const double>(fields[1].faces) : std::span<const double>{};
        std::vector<Vec3> one(m.n_cells);
        lsq_gradient(m, fields[1].cells, other, faces1, one, cf, false);
        std::vector<std::vector<Vec3>> fused(4, std::vector<Vec3>(m.n_cells));
        lsq_gradient3_and_1_cells(m, {fields[2].cells, fields[3].cells, fields[4].cells}, flags,
                                  {fields[2].faces, fields[3].faces, fields[4].faces}, {fused[0], fused[1], fused[2]},
                                  fields[1].cells, other, faces1, fused[3], cf, 0, m.n_cells);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(fused[k], single[k + 2]) << k;
        EXPECT_EQ(fused[3], one);
        // The same in two ranges of cells, the later one first.
        std::vector<std::vector<Vec3>> halves(4, std::vector<Vec3>(m.n_cells));
        for (const auto& [lo, hi] : {std::pair{m.n_cells / 2, m.n_cells}, std::pair{std::uint64_t{0}, m.n_cells / 2}})
            lsq_gradient3_and_1_cells(m, {fields[2].cells, fields[3].cells, fields[4].cells}, flags,
                                      {fields[2].faces, fields[3].faces, fields[4].faces},
                                      {halves[0], halves[1], halves[2]}, fields[1].cells, other, faces1, halves[3],
                                      cf, lo, hi);
        EXPECT_EQ(halves, fused);
        // A range of cells into an output of its own length.
        const std::uint64_t from = m.n_cells / 3;
        std::vector<Vec3> part(m.n_cells - from);
        lsq_gradient_cells(m, fields[1].cells, other, faces1, part, cf, from, m.n_cells);
        EXPECT_EQ(part, std::vector<Vec3>(one.begin() + static_cast<std::ptrdiff_t>(from), one.end()));
    }

    std::vector<std::array<double, 5>> cells(m.n_cells), faces(m.n_faces);
    for (int k = 0; k < 5; ++k) {
        for (std::uint64_t c = 0; c < m.n_cells; ++c) cells[c][k] = fields[k].cells[c];
        for (std::uint64_t f = 0; f < m.n_faces; ++f) faces[f][k] = fields[k].faces[f];
    }
    std::vector<std::array<Vec3, 5>> packed(m.n_cells);
    // In two ranges, as a caller that splits the cells would.
    const std::uint64_t half = m.n_cells / 2;
    lsq_gradient5_packed(m, cells, flags, faces, packed, cf, half, m.n_cells);
    lsq_gradient5_packed(m, cells, flags, faces, packed, cf, 0, half);
    for (std::uint64_t c = 0; c < m.n_cells; ++c)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(packed[c][k], single[k][c]) << c << " " << k;
    // No flags at all: every boundary face holds the normal gradient at zero.
    const std::vector<std::uint8_t> none(m.n_faces, 0);
    lsq_gradient5(m, {fields[0].cells, fields[1].cells, fields[2].cells, fields[3].cells, fields[4].cells},
                  none, {fields[0].faces, fields[1].faces, fields[2].faces, fields[3].faces, fields[4].faces},
                  {five[0], five[1], five[2], five[3], five[4]}, cf, false);
    lsq_gradient5_packed(m, cells, {}, {}, packed, cf, 0, m.n_cells);
    for (std::uint64_t c = 0; c < m.n_cells; ++c)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(packed[c][k], five[k][c]) << c << " " << k;
}

TEST(LsqGradient, PooledRunsGiveTheSameFigures) {
    // 8192 cells and more go to the pool; the figures must not move by a bit.
    for (const Mesh3d& m : {*box_mesh(1, 1, 1, 32, 16, 16), *pipe_mesh(PipeParams{0.5, 4.0, 24, 16, 2, 8, 0.45})}) {
        ASSERT_GE(m.n_cells, 8192u);
        CellFaces cf = cell_faces(m);
        std::vector<std::uint8_t> flags(m.n_faces, 0);
        for (std::uint64_t f = 0; f < m.n_faces; ++f) flags[f] = m.face_kind[f] != FaceKind::wall;
        Field f = sample(m, {1, 2, 3, 4});
        for (std::uint64_t c = 0; c < m.n_cells; ++c) f.cells[c] += std::cos(0.37 * c);
        EXPECT_EQ(gradient(m, f, flags, true), gradient(m, f, flags, false));

        std::vector<Vec3> s0(m.n_cells), s1(m.n_cells), s2(m.n_cells), p0(m.n_cells), p1(m.n_cells), p2(m.n_cells);
        lsq_gradient3(m, {f.cells, f.cells, f.cells}, flags, {f.faces, f.faces, f.faces}, {s0, s1, s2}, cf, false);
        lsq_gradient3(m, {f.cells, f.cells, f.cells}, flags, {f.faces, f.faces, f.faces}, {p0, p1, p2}, cf, true);
        EXPECT_EQ(s0, p0);
        EXPECT_EQ(s2, p2);
    }
}

TEST(SolveNormal3x3, PivotsAndThreshold) {
    struct Case {
        const char* what;
        SymSums a;
        Vec3 b, x;
    };
    const std::vector<Case> cases{
        {"identity", {1, 0, 0, 1, 0, 1}, {1, 2, 3}, {1, 2, 3}},
        {"needs a row exchange", {0, 1, 0, 0, 0, 1}, {2, 3, 5}, {3, 2, 5}},
        {"pivot exactly 1e-30", {1e-30, 0, 0, 1, 0, 1}, {1e-30, 1, 1}, {1, 1, 1}},
        {"pivot below 1e-30", {1e-31, 0, 0, 1, 0, 1}, {1, 1, 1}, {0, 0, 0}},
        {"rank two", {1, 1, 0, 1, 0, 1}, {1, 1, 1}, {0, 0, 0}},
        {"zero", {0, 0, 0, 0, 0, 0}, {1, 1, 1}, {0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(solve_normal_3x3(c.a, c.b), c.x) << c.what;

    // The same pivots serve every right side.
    const SymSums a{4, 1, 2, 3, 0.5, 5};
    std::array<Vec3, 5> b{{{1, 2, 3}, {0, 0, 1}, {-1, 4, 2}, {3, 3, 3}, {0, 1, 0}}};
    std::array<Vec3, 5> x = solve_normal_3x3_rhs5(a, b);
    std::array<Vec3, 3> x3 = solve_normal_3x3_rhs3(a, {b[0], b[1], b[2]});
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(x[k], solve_normal_3x3(a, b[k]));
        const Vec3& v = x[k];
        EXPECT_NEAR(a[0] * v[0] + a[1] * v[1] + a[2] * v[2], b[k][0], 1e-14);
        EXPECT_NEAR(a[1] * v[0] + a[3] * v[1] + a[4] * v[2], b[k][1], 1e-14);
        EXPECT_NEAR(a[2] * v[0] + a[4] * v[1] + a[5] * v[2], b[k][2], 1e-14);
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(x3[k], x[k]);
}

TEST(CellFaces, RowsInAscendingFaceOrder) {
    MeshBuilder b = new_mesh_builder({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, false);
    add_tet(b, 0, 1, 2, 3);
    Mesh3d tet = *finish_mesh(std::move(b));
    CellFaces one = cell_faces(tet);
    EXPECT_EQ(one.offsets, (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ(one.faces, (std::vector<std::uint64_t>{0, 1, 2, 3}));

    Mesh3d two = *box_mesh(2, 1, 1, 2, 1, 1);
    CellFaces cf = cell_faces(two);
    ASSERT_EQ(cf.offsets.size(), 3u);
    EXPECT_EQ(cf.offsets[1], 6u);
    EXPECT_EQ(cf.offsets[2], 12u);
    std::vector<std::uint64_t> shared;
    for (std::uint64_t k = 0; k < 6; ++k)
        for (std::uint64_t l = 6; l < 12; ++l)
            if (cf.faces[k] == cf.faces[l]) shared.push_back(cf.faces[k]);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_GE(two.face_neighbour[shared[0]], 0);
    for (std::uint64_t c = 0; c < 2; ++c)
        EXPECT_TRUE(std::is_sorted(cf.faces.begin() + cf.offsets[c], cf.faces.begin() + cf.offsets[c + 1]));
}

}  // namespace
}  // namespace varnok
