// The shortcuts of point insertion against the plain way: the insertion that trusts the cavity
// faces of a Delaunay mesh, and the bulk insertion (walks started beside nearby points, points
// renumbered while it runs, dead slots dropped as it goes), must build exactly the slots that one
// point at a time with every cavity face tested builds.
#include "meshing/cdt_mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace varnok {
namespace {

CdtWorkMesh around(const std::vector<Point3>& pts) {
    std::vector<Point3> work{{-50, -50, -50}, {150, -50, -50}, {-50, 150, -50}, {-50, -50, 150}};
    work.insert(work.end(), pts.begin(), pts.end());
    return work_mesh_around(std::move(work));
}

std::vector<CdtTet> live_tets(const CdtWorkMesh& m) {
    std::vector<CdtTet> live;
    for (std::size_t s = 0; s < m.tets.size(); ++s)
        if (!m.dead[s]) live.push_back(m.tets[s]);
    return live;
}

struct PointSet {
    const char* name;
    std::vector<Point3> points;
    bool trusted_to_the_end;  // no point needs the general insertion
};

// Ties of every kind: a lattice (eight cospherical corners to every cube, coplanar quadruples,
// points on earlier faces and edges), points on one sphere, and random points with one repeated.
std::vector<PointSet> point_sets() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PointSet lattice{"lattice", {}, true}, sphere{"sphere", {}, true}, random{"random", {}, false};
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            for (int k = 0; k < 9; ++k) lattice.points.push_back({i * 0.125, j * 0.125, k * 0.125});
    for (int i = 0; i < 600; ++i) {
        const double th = u(rng) * 6.283185307179586, z = 2 * u(rng) - 1, r = std::sqrt(1 - z * z);
        sphere.points.push_back({r * std::cos(th), r * std::sin(th), z});
    }
    for (int i = 0; i < 3000; ++i) random.points.push_back({u(rng), u(rng), u(rng)});
    // A point on top of an earlier one: the cavity about it has faces through the point, and the
    // general insertion absorbs the earlier point's tetrahedra.
    random.points.push_back(random.points[1234]);
    return {lattice, sphere, random};
}

TEST(CdtInsert, TrustedCavityFacesBuildWhatTestedOnesBuild) {
    for (const PointSet& set : point_sets()) {
        SCOPED_TRACE(set.name);
        CdtWorkMesh trusted = around(set.points), tested = around(set.points);
        for (CdtId p = 4; p < set.points.size() + 4; ++p) {
            ASSERT_TRUE(insert_vertex(trusted, p));
            // A seed handed in from outside is not trusted to hold the point: every face is tested.
            const auto seed = locate_point(tested, p);
            ASSERT_TRUE(seed);
            ASSERT_TRUE(bowyer_watson_insert(tested, p, std::span(&*seed, 1), FaceKeySet{}));
        }
        EXPECT_TRUE(trusted.tets == tested.tets);
        EXPECT_TRUE(trusted.neighbours == tested.neighbours);
        EXPECT_EQ(trusted.walk_start, tested.walk_start);
        EXPECT_EQ(trusted.delaunay, set.trusted_to_the_end);
    }
}

TEST(CdtInsert, BulkInsertionInAnyOrderBuildsWhatOneAtATimeBuilds) {
    std::mt19937_64 rng(12);
    for (const PointSet& set : point_sets()) {
        SCOPED_TRACE(set.name);
        std::vector<CdtId> order;
        for (CdtId p = 4; p < set.points.size() + 4; ++p) order.push_back(p);
        // Ids far from spatial order, and one given twice.
        std::shuffle(order.begin(), order.end(), rng);
        order.push_back(order[order.size() / 2]);
        CdtWorkMesh one_by_one = around(set.points), bulk = around(set.points);
        for (CdtId p : order) ASSERT_TRUE(insert_vertex(one_by_one, p));
        ASSERT_TRUE(insert_vertices(bulk, order));
        EXPECT_TRUE(live_tets(bulk) == live_tets(one_by_one));
        EXPECT_TRUE(bulk.points == one_by_one.points);
        EXPECT_EQ(bulk.tets[bulk.walk_start], one_by_one.tets[one_by_one.walk_start]);
        for (CdtId p = 0; p < bulk.points.size(); ++p) {
            ASSERT_EQ(is_vertex(bulk, p), is_vertex(one_by_one, p)) << p;
            ASSERT_EQ(vertex_star(bulk, p).size(), vertex_star(one_by_one, p).size()) << p;
        }
        EXPECT_EQ(bulk.delaunay, set.trusted_to_the_end);
    }
}

// A point on top of an earlier one (which takes its place, through the general insertion), then
// one outside the super tetrahedron, late enough that dead slots have been dropped meanwhile:
// the bulk insertion fails as one at a time does and leaves the same mesh, in the callers' ids.
TEST(CdtInsert, FailedBulkInsertionLeavesWhatOneAtATimeLeaves) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Point3> pts(2500);
    for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
    pts.push_back(pts[40]);
    pts.push_back({1e9, 1e9, 1e9});
    std::vector<CdtId> order;
    for (CdtId p = 4; p < pts.size() + 4; ++p) order.push_back(p);
    std::swap(order[1000], order[order.size() - 2]);
    std::swap(order[2000], order[order.size() - 1]);

    CdtWorkMesh one_by_one = around(pts), bulk = around(pts);
    std::string first_error;
    for (CdtId p : order)
        if (auto r = insert_vertex(one_by_one, p); !r) {
            first_error = r.error();
            break;
        }
    ASSERT_EQ(first_error, "open");
    const auto r = insert_vertices(bulk, order);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), first_error);
    EXPECT_TRUE(live_tets(bulk) == live_tets(one_by_one));
    EXPECT_TRUE(bulk.points == one_by_one.points);
    for (CdtId p = 0; p < bulk.points.size(); ++p) ASSERT_EQ(is_vertex(bulk, p), is_vertex(one_by_one, p)) << p;
    // Both go on alike from there.
    bulk.points.push_back({0.5, 0.51, 0.49});
    one_by_one.points.push_back({0.5, 0.51, 0.49});
    ASSERT_TRUE(insert_vertex(bulk, bulk.points.size() - 1));
    ASSERT_TRUE(insert_vertex(one_by_one, one_by_one.points.size() - 1));
    EXPECT_TRUE(live_tets(bulk) == live_tets(one_by_one));
}

// Cavity faces are trusted only while the mesh has been changed by unconstrained insertion alone.
TEST(CdtInsert, AnyOtherChangeEndsTheTrust) {
    const std::vector<Point3> pts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3, 0.3, 0.3}, {0.2, 0.2, 0.1}};
    CdtWorkMesh m = around(pts);
    EXPECT_TRUE(m.delaunay);
    ASSERT_TRUE(insert_vertices(m, std::vector<CdtId>{4, 5, 6, 7, 8}));
    EXPECT_TRUE(m.delaunay);

    CdtWorkMesh constrained = m;
    const std::vector<CdtTri> face{{4, 5, 6}};
    const auto seed = locate_point(constrained, 9);
    ASSERT_TRUE(seed);
    ASSERT_TRUE(bowyer_watson_insert(constrained, 9, std::span(&*seed, 1), face_key_set(face)));
    EXPECT_FALSE(constrained.delaunay);

    CdtWorkMesh edited = m;
    kill_slot(edited, append_slot(edited, edited.tets[edited.walk_start]));
    EXPECT_FALSE(edited.delaunay);
}

}  // namespace
}  // namespace varnok
