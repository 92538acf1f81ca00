#include "incompressible3d/surface.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace varnok {
namespace {

using Tri = std::array<std::uint32_t, 3>;

Vec3 node(const SurfaceRecord& r, std::uint32_t k) {
    return {r.nodes[3 * k], r.nodes[3 * k + 1], r.nodes[3 * k + 2]};
}

Vec3 tri_normal(const SurfaceRecord& r, std::size_t t) {
    Vec3 a = node(r, r.triangles[3 * t]), b = node(r, r.triangles[3 * t + 1]), c = node(r, r.triangles[3 * t + 2]);
    return vec3::scale(vec3::cross(vec3::sub(b, a), vec3::sub(c, a)), 0.5);
}

double total_area(const SurfaceRecord& r) {
    double a = 0;
    for (std::size_t t = 0; t < r.triangles.size() / 3; ++t) a += vec3::norm(tri_normal(r, t));
    return a;
}

struct Fields {
    std::vector<double> u, v, w, p;
};

Fields fields_of(std::vector<double> u) {
    Fields f;
    for (std::size_t c = 0; c < u.size(); ++c) {
        f.v.push_back(-u[c]);
        f.w.push_back(10 * u[c]);
        f.p.push_back(100 + u[c]);
    }
    f.u = std::move(u);
    return f;
}

// ---------------------------------------------------------------------------------------------
// Thinning

ThinSurface strip(std::size_t triangles) {
    ThinSurface s;
    for (std::size_t i = 0; i < triangles + 2; ++i) {
        s.nodes.insert(s.nodes.end(), {float(i), float(i % 2), 0.0f});
        s.u.push_back(float(i));
        s.v.push_back(0);
        s.w.push_back(0);
        s.p.push_back(float(2 * i));
    }
    for (std::uint32_t i = 0; i < triangles; ++i) s.triangles.push_back({i, i + 1, i + 2});
    return s;
}

TEST(DecimateSurface, BudgetAndClusters) {
    ThinSurface ten = strip(10);
    ThinSurface kept = decimate_surface(ten, 10);
    EXPECT_EQ(kept.triangles, ten.triangles);
    EXPECT_EQ(kept.nodes, ten.nodes);
    ThinSurface thinned = decimate_surface(ten, 9);
    EXPECT_LT(thinned.u.size(), ten.u.size());
    EXPECT_LT(thinned.triangles.size(), 10u);
    // Every cluster is its first node, unmoved and with its own values.
    for (std::size_t k = 0; k < thinned.u.size(); ++k) {
        auto i = std::size_t(thinned.u[k]);
        EXPECT_EQ(thinned.nodes[3 * k], ten.nodes[3 * i]);
        EXPECT_EQ(thinned.nodes[3 * k + 1], ten.nodes[3 * i + 1]);
        EXPECT_EQ(thinned.p[k], ten.p[i]);
        if (k > 0) {
            EXPECT_GT(thinned.u[k], thinned.u[k - 1]);  // numbered in order of opening
        }
    }

    // All nodes within one grid cell: one node left, every triangle collapses.
    ThinSurface tiny = strip(4);
    for (float& x : tiny.nodes) x *= 1e-9f;
    ThinSurface one = decimate_surface(tiny, 1);
    EXPECT_EQ(one.u.size(), 1u);
    EXPECT_TRUE(one.triangles.empty());

    // Few far-apart nodes under many copies of one triangle: a grid finer than the spacing keeps
    // every node and every (identical) triangle.
    ThinSurface copies;
    copies.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, std::nanf(""), 0.5f, 0.5f};
    copies.u = copies.v = copies.w = copies.p = {1, 2, 3, 4};
    copies.triangles.assign(100, Tri{0, 1, 2});
    ThinSurface same = decimate_surface(copies, 99);
    EXPECT_EQ(same.triangles, copies.triangles);
    // The NaN x lands on key 0 along x; the node itself stays distinct through y.
    EXPECT_EQ(same.u, copies.u);
}

// ---------------------------------------------------------------------------------------------
// Boundary surfaces

TEST(BoundarySurfaces, OnePerKindWithOutwardFans) {
    Mesh3d m = *box_mesh(1, 1, 1, 1, 1, 1);
    Fields f = fields_of({2.5});
    std::vector<SurfaceRecord> recs = boundary_surfaces(m, f.u, f.v, f.w, f.p, 250000);
    ASSERT_EQ(recs.size(), 4u);
    const std::vector<std::string> names{"inlet", "outlet", "wall", "symmetry"};
    const std::vector<std::size_t> triangles{2, 2, 4, 4};
    for (std::size_t k = 0; k < 4; ++k) {
        const SurfaceRecord& r = recs[k];
        EXPECT_EQ(r.name, names[k]);
        EXPECT_EQ(r.bc, names[k]);
        EXPECT_EQ(r.role, "boundary");
        EXPECT_EQ(r.triangles.size(), 3 * triangles[k]);
        EXPECT_EQ(r.nodes.size(), 3 * r.u.size());
        EXPECT_EQ(r.u.size(), triangles[k] == 2 ? 4u : 8u);  // each patch has its own copies
        for (float u : r.u) EXPECT_EQ(u, 2.5f);
        EXPECT_EQ(r.range[0], (std::array<float, 2>{2.5f, 2.5f}));
        EXPECT_EQ(r.range[3], (std::array<float, 2>{102.5f, 102.5f}));
        for (std::size_t t = 0; t < triangles[k]; ++t) {
            Vec3 a = node(r, r.triangles[3 * t]);
            Vec3 out = vec3::sub(a, Vec3{0.5, 0.5, 0.5});
            EXPECT_GT(vec3::dot(tri_normal(r, t), out), 0.0) << names[k];
        }
    }

    // All-wall boundary: exactly one record.
    std::vector<std::uint64_t> all(m.n_faces);
    for (std::uint64_t i = 0; i < m.n_faces; ++i) all[i] = i;
    set_face_kind(m, all, FaceKind::wall);
    recs = boundary_surfaces(m, f.u, f.v, f.w, f.p, 250000);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "wall");
    set_face_kind(m, all, FaceKind::far_field);
    EXPECT_TRUE(boundary_surfaces(m, f.u, f.v, f.w, f.p, 250000).empty());
}

TEST(BoundarySurfaces, NodesAverageTheirFacesAndRangesSkipNaN) {
    Mesh3d m = *box_mesh(2, 1, 1, 2, 1, 1);
    Fields f = fields_of({1.0, 3.0});
    f.v[1] = std::nan("");
    f.w[0] = 1e300;  // beyond the 32-bit range
    std::vector<SurfaceRecord> recs = boundary_surfaces(m, f.u, f.v, f.w, f.p, 250000);
    const SurfaceRecord& wall = recs[2];
    ASSERT_EQ(wall.name, "wall");
    ASSERT_EQ(wall.u.size(), 12u);
    for (std::uint32_t k = 0; k < wall.u.size(); ++k) {
        double x = node(wall, k)[0];
        EXPECT_EQ(wall.u[k], x == 0 ? 1.0f : x == 1 ? 2.0f : 3.0f) << x;
    }
    EXPECT_EQ(wall.range[0], (std::array<float, 2>{1.0f, 3.0f}));
    EXPECT_EQ(wall.range[1], (std::array<float, 2>{-1.0f, -1.0f}));
    EXPECT_EQ(wall.range[2][1], std::numeric_limits<float>::infinity());

    // A budget of one triangle thins the patch but leaves its range alone.
    std::vector<SurfaceRecord> thin = boundary_surfaces(m, f.u, f.v, f.w, f.p, 1);
    EXPECT_LT(thin[2].triangles.size(), wall.triangles.size());
    EXPECT_EQ(thin[2].range, wall.range);
}

// ---------------------------------------------------------------------------------------------
// Plane sections

TEST(PlaneSection, CutsThroughCells) {
    Mesh3d cube = *box_mesh(1, 1, 1, 1, 1, 1);
    Fields one = fields_of({4.0});
    struct Case {
        const char* what;
        SectionSpec plane;
        std::size_t nodes, triangles;
        Vec3 normal;
    };
    const std::vector<Case> cases{
        {"mid x", {"a", {0.5, 0, 0}, {2, 0, 0}}, 4, 2, {1, 0, 0}},
        {"mid z", {"b", {0, 0, 0.25}, {0, 0, 2}}, 4, 2, {0, 0, 1}},
        {"zero normal means x", {"c", {0.5, 0, 0}, {0, 0, 0}}, 4, 2, {1, 0, 0}},
        {"miss", {"d", {5, 0, 0}, {1, 0, 0}}, 0, 0, {1, 0, 0}},
        {"corner only", {"e", {0, 0, 0}, {1, 1, 1}}, 1, 0, {1 / std::sqrt(3.0), 1 / std::sqrt(3.0), 1 / std::sqrt(3.0)}},
        {"diagonal hexagon", {"f", {0.5, 0.5, 0.5}, {1, 1, 1}}, 6, 4, {1 / std::sqrt(3.0), 1 / std::sqrt(3.0), 1 / std::sqrt(3.0)}},
    };
    for (const Case& c : cases) {
        SurfaceRecord r = plane_section(cube, one.u, one.v, one.w, one.p, c.plane, 250000);
        EXPECT_EQ(r.name, c.plane.name);
        EXPECT_EQ(r.role, "section");
        EXPECT_EQ(r.bc, "");
        EXPECT_EQ(r.origin, c.plane.origin);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.normal[a], c.normal[a], 1e-15) << c.what;
        EXPECT_EQ(r.u.size(), c.nodes) << c.what;
        EXPECT_EQ(r.triangles.size(), 3 * c.triangles) << c.what;
        for (float u : r.u) EXPECT_EQ(u, 4.0f);
        for (std::size_t t = 0; t < c.triangles; ++t)
            EXPECT_GT(vec3::dot(tri_normal(r, t), r.normal), 0.0) << c.what;
        const std::array<float, 2> want = c.triangles > 0 ? std::array<float, 2>{4, 4} : std::array<float, 2>{0, 0};
        EXPECT_EQ(r.range[0], want) << c.what;
    }
    SurfaceRecord hex = plane_section(cube, one.u, one.v, one.w, one.p, cases.back().plane, 250000);
    EXPECT_NEAR(total_area(hex), 3 * std::sqrt(3.0) / 4, 1e-6);

    // A plane on the face two cells share: each cell gives its polygon, over the same nodes,
    // which carry the lower cell's values.
    Mesh3d two = *box_mesh(2, 1, 1, 2, 1, 1);
    Fields f = fields_of({1.0, 3.0});
    SurfaceRecord shared = plane_section(two, f.u, f.v, f.w, f.p, {"s", {1, 0, 0}, {1, 0, 0}}, 250000);
    EXPECT_EQ(shared.u, (std::vector<float>{1, 1, 1, 1}));
    ASSERT_EQ(shared.triangles.size(), 12u);
    EXPECT_TRUE(std::equal(shared.triangles.begin(), shared.triangles.begin() + 6, shared.triangles.begin() + 6));
    EXPECT_EQ(shared.range[0], (std::array<float, 2>{1, 3}));
}

TEST(PlaneSection, PipeCrossSectionCoversThePolygon) {
    PipeParams prm{0.5, 4.0, 12, 8, 2, 3, 0.45};
    Mesh3d m = *pipe_mesh(prm);
    std::vector<double> u(m.n_cells);
    for (std::uint64_t c = 0; c < m.n_cells; ++c) u[c] = m.cell_centre[c][0];
    Fields f = fields_of(u);
    // x = 1.25 cuts through the middle of a segment, so no face lies in the plane.
    std::vector<SurfaceRecord> recs =
        plane_sections(m, f.u, f.v, f.w, f.p, {{"mid", {1.25, 0, 0}, {1, 0, 0}}, {"off", {9, 0, 0}, {1, 0, 0}}}, 250000);
    ASSERT_EQ(recs.size(), 2u);
    const double outer = prm.radius / std::cos(std::numbers::pi / 12);
    EXPECT_NEAR(total_area(recs[0]), 0.5 * 12 * outer * outer * std::sin(2 * std::numbers::pi / 12), 1e-6);
    for (std::uint32_t k = 0; k < recs[0].u.size(); ++k) EXPECT_NEAR(node(recs[0], k)[0], 1.25, 1e-6);
    EXPECT_TRUE(recs[1].nodes.empty());
}

// ---------------------------------------------------------------------------------------------
// JSON form

TEST(SurfaceJson, KeysValuesAndNulls) {
    SurfaceRecord r;
    r.name = "mid";
    r.role = "section";
    r.origin = {2, 0, 0};
    r.normal = {1, 0, 0};
    r.nodes = {0.5f, 1, 2};
    r.u = {std::nanf("")};
    r.v = {1};
    r.w = {2};
    r.p = {0.1f};
    r.triangles = {0, 0, 0};
    r.range = {{{1, 2}, {0, std::numeric_limits<float>::infinity()}, {0, 0}, {-1, 1}}};
    Json j = surface_to_json(r);
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bc", "name", "nodes", "normal", "origin", "p", "range", "role",
                                              "triangles", "u", "v", "w"}));
    EXPECT_EQ(*j.find("bc"), Json(""));
    EXPECT_TRUE(j.find("u")->items()[0].is_null());
    EXPECT_EQ(j.find("p")->items()[0].as_double(), double(0.1f));  // widened exactly
    EXPECT_TRUE(j.find("triangles")->items()[0].is_uint());
    const Json* range = j.find("range");
    EXPECT_TRUE(range->find("v")->items()[1].is_null());
    EXPECT_EQ(range->find("p")->items()[0].as_double(), -1.0);
    EXPECT_EQ(j.find("origin")->items()[0].as_double(), 2.0);

    Json empty = surface_to_json(SurfaceRecord{});
    for (const char* key : {"nodes", "triangles", "u", "v", "w", "p"}) {
        ASSERT_TRUE(empty.find(key)->is_array()) << key;
        EXPECT_EQ(empty.find(key)->size(), 0u) << key;
    }
}

// ---------------------------------------------------------------------------------------------
// Section requests

Json arr(std::initializer_list<Json> items) { return Json::array(JsonArray(items)); }
Json obj(JsonMembers members) { return Json::object(std::move(members)); }

TEST(OutputSelection, RequestsToPlanes) {
    const Vec3 x{1, 0, 0};
    struct Case {
        const char* what;
        Json job;
        std::vector<SectionSpec> want;
    };
    const Json plane_entry = obj({{"type", "plane"}, {"by", "xy"}, {"offset", 0.3}});
    const std::vector<Case> cases{
        {"nothing asked", obj({}), {{"mid", {2, 0, 0}, x}}},
        {"empty list", obj({{"sections", arr({})}}), {{"mid", {2, 0, 0}, x}}},
        {"sections not a list: surfaces", obj({{"sections", obj({})}, {"surfaces", arr({plane_entry})}}),
         {{"plane-1", {0, 0, 0.3}, {0, 0, 1}}}},
        {"sections win over surfaces", obj({{"sections", arr({obj({{"by", "zx"}})})}, {"surfaces", arr({plane_entry})}}),
         {{"plane-1", {0, 0, 0}, {0, 1, 0}}}},
        {"surfaces count plane entries only",
         obj({{"surfaces", arr({obj({{"type", "boundary"}}), plane_entry, obj({{"type", "plane"}, {"by", "yz"}})})}}),
         {{"plane-1", {0, 0, 0.3}, {0, 0, 1}}, {"plane-2", {2, 0, 0}, x}}},
        {"dropped three-points still counts",
         obj({{"sections", arr({obj({{"by", "three-points"}, {"points", arr({arr({0}), arr({1})})}}), obj({})})}}),
         {{"plane-2", {2, 0, 0}, x}}},
        {"id hides name", obj({{"sections", arr({obj({{"id", 5}, {"name", "n"}}), obj({{"id", ""}}), obj({{"name", "keep"}})})}}),
         {{"plane-1", {2, 0, 0}, x}, {"plane-2", {2, 0, 0}, x}, {"keep", {2, 0, 0}, x}}},
        {"offsets", obj({{"sections", arr({obj({{"by", "yz"}, {"offset", "1"}}), obj({{"by", "xy"}}), obj({{"by", "XY"}, {"id", "c"}})})}}),
         {{"plane-1", {2, 0, 0}, x}, {"plane-2", {0, 0, 0}, {0, 0, 1}}, {"c", {2, 0, 0}, x}}},
        {"short lists", obj({{"sections", arr({obj({{"point", arr({1})}, {"normal", arr({})}}), obj({{"origin", arr({1, 2, 3, 4})}})})}}),
         {{"plane-1", {1, 0, 0}, {0, 0, 0}}, {"plane-2", {1, 2, 3}, x}}},
        {"three points", obj({{"sections", arr({obj({{"by", "three-points"}, {"points", arr({arr({0, 0, 0}), arr({3, 0, 0}), arr({0, 3, 0})})}}),
                                                 obj({{"by", "three-points"}, {"points", arr({arr({0}), arr({1}), arr({2})})}})})}}),
         {{"plane-1", {1, 1, 0}, {0, 0, 9}}, {"plane-2", {1, 0, 0}, {0, 0, 0}}}},
        {"a number entry", obj({{"sections", arr({Json(7)})}}), {{"plane-1", {2, 0, 0}, x}}},
    };
    for (const Case& c : cases) {
        std::vector<SectionSpec> got = read_output_selection(c.job, 4.0);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].name, c.want[k].name) << c.what;
            EXPECT_EQ(got[k].origin, c.want[k].origin) << c.what;
            EXPECT_EQ(got[k].normal, c.want[k].normal) << c.what;
        }
    }
}

}  // namespace
}  // namespace varnok
