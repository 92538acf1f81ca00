// The working tetrahedral mesh of the constrained Delaunay tetrahedralisation: slots of
// tetrahedra with neighbour links, point location by walking, and point insertion by cavity
// re-triangulation (Bowyer-Watson) that never crosses a constraint face.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "meshing/predicates.hpp"

namespace varnok {

using CdtId = std::size_t;
// Tetrahedra hold 32-bit point ids: half the memory traffic of the slot arrays, which bounds
// the speed of insertion. The driver refuses more points than that can number.
using CdtVertex = std::uint32_t;
using CdtTet = std::array<CdtVertex, 4>;
inline CdtTet make_tet(CdtId a, CdtId b, CdtId c, CdtId d) {
    return {static_cast<CdtVertex>(a), static_cast<CdtVertex>(b), static_cast<CdtVertex>(c), static_cast<CdtVertex>(d)};
}
using CdtTri = std::array<CdtId, 3>;
using FaceKey = std::array<CdtId, 3>;  // the three ids sorted ascending

// Face k of a slot is the face opposite vertex k, its vertices in this order.
inline constexpr int kFaceVertices[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
// Every slot ever created has orient3d_det(A, B, C, D) > 0, so the sign of orient3d_det(face k, vertex k)
// is known without evaluating it: the side of face k on which the slot lies.
inline constexpr int kInnerSide[4] = {-1, 1, -1, 1};

FaceKey face_key(CdtId a, CdtId b, CdtId c);

// Hash of a few 64-bit words under the per-process random key; for the tetrahedraliser's maps,
// of which only look-ups are ever used.
std::size_t keyed_hash(std::span<const std::uint64_t> words);
// Replaces the random key; only between tetrahedralisations (sets and maps built under the old
// key would no longer find their entries). Lets a test show that no result depends on it.
void rekey_cdt_hashing(std::uint64_t key);

// Open-addressing hash set of face keys with a per-process random hash key. Only membership is
// ever asked, so no result depends on the layout.
struct FaceKeySet {
    std::vector<FaceKey> table;
    std::vector<std::uint8_t> used;
    std::size_t count = 0;
    std::uint64_t generation = 0;  // new for every change: what a cache of look-ups is valid for
};

FaceKeySet face_key_set(std::span<const CdtTri> triangles);
void face_set_insert(FaceKeySet& set, const FaceKey& key);
bool face_set_contains(const FaceKeySet& set, const FaceKey& key);
inline bool face_set_empty(const FaceKeySet& set) { return set.count == 0; }

// One cavity boundary face waiting to become a new slot.
struct CavityFace {
    std::int32_t slot;
    int k;
    std::int32_t outside;
    CdtTet fresh;  // the new slot on this face
};

// Buffers reused by every insertion so that inserting a point allocates nothing.
struct CdtScratch {
    std::vector<std::int32_t> cavity;
    std::vector<std::int32_t> stack;
    std::vector<std::array<double, 4>> side;  // orient3d_det(face k, p) per cavity entry; NaN until asked
    std::vector<std::uint8_t> boundary;       // per cavity entry, bit k: face k bounds the cavity
    std::vector<CavityFace> faces;
    // Per face: the neighbours of its new slot across faces 0 to 2 (other new slots) and 3.
    std::vector<std::array<std::int32_t, 4>> fresh_links;
    struct EdgeEntry {
        std::uint64_t edge = 0;   // the two ids, the smaller (for a directed edge, the first) high
        std::uint32_t stamp = 0;  // edge_stamp when the entry belongs to this insertion
        std::uint32_t ref = 0;    // 4 x the (first) boundary face seen on the edge + its new slot's
                                  // face through the edge; the top bit once a second face met it
    };
    // The edges of the cavity boundary, open addressing. Entries of earlier insertions have older
    // stamps, so nothing is ever cleared.
    std::vector<EdgeEntry> edge_table;
    std::uint32_t edge_stamp = 0;
    std::size_t edge_mask = 0;  // the part of the table in use, a power of two less one
    int edge_shift = 64;        // 64 - log2 of that size
    // Per slot, which of its faces are constraints (bits 0-3) and which of them are known
    // (bits 4-7), for the constraint set of that generation: a slot never changes, and large
    // cavities ask about the same faces again and again.
    std::vector<std::uint8_t> constraint_bits;
    std::uint64_t constraint_generation = 0;
    std::vector<std::int32_t> star;
    std::vector<std::uint32_t> star_mark;
    std::vector<std::int32_t> moved;  // per slot of a compacted tail: its new number, -1 when dropped
    std::uint32_t star_stamp = 0;
};

struct CdtWorkMesh {
    std::vector<Point3> points;
    std::vector<CdtTet> tets;
    std::vector<std::array<std::int32_t, 4>> neighbours;
    std::vector<std::uint8_t> dead;
    std::vector<std::uint32_t> visit_mark;
    std::size_t walk_start = 0;
    std::uint32_t visit_stamp = 0;
    // Per point: how many live slots have it as a vertex, and one of them while that count is not
    // zero. They answer "is p a vertex" and "which slots hold p" without scanning the slots.
    std::vector<std::uint32_t> live_incidence;
    std::vector<std::int32_t> vertex_slot;
    // True while no live slot's circumsphere holds a vertex strictly inside: from the single slot
    // of work_mesh_around through insertions that grew their cavity by circumspheres alone from a
    // slot holding the point. Any other change (append_slot, kill_slot, constraints, absorption)
    // clears it for good. While it holds, no cavity face can fail the visibility test.
    bool delaunay = false;
    CdtScratch scratch;
};

// A mesh of the given points holding one slot, the tetrahedron of ids 0 to 3 (in positive order).
CdtWorkMesh work_mesh_around(std::vector<Point3> points);

double orient3d_ids(std::span<const Point3> points, CdtId a, CdtId b, CdtId c, CdtId d);
double insphere_oriented(const CdtWorkMesh& mesh, std::int32_t slot, CdtId p);
bool point_in_tet(const CdtWorkMesh& mesh, std::int32_t slot, CdtId p);
bool edge_exists(CdtWorkMesh& mesh, CdtId a, CdtId b);
bool face_exists(CdtWorkMesh& mesh, CdtId a, CdtId b, CdtId c);
bool segment_crosses_face(std::span<const Point3> points, CdtId a, CdtId b, const CdtTri& face);
double tet_shape_quality(std::span<const Point3> points, const CdtTet& t);
double tet_volume(std::span<const Point3> points, const CdtTet& t);

// The live slots that hold vertex p, in the order a search through the faces about p meets them
// from its recorded slot (not sorted); empty when p is no vertex.
const std::vector<std::int32_t>& vertex_star(CdtWorkMesh& mesh, CdtId p);
bool is_vertex(const CdtWorkMesh& mesh, CdtId p);

std::expected<std::int32_t, std::string> locate_point(CdtWorkMesh& mesh, CdtId p);
std::expected<void, std::string> bowyer_watson_insert(CdtWorkMesh& mesh, CdtId p,
                                                      std::span<const std::int32_t> seeds,
                                                      const FaceKeySet& constraints);
std::expected<void, std::string> insert_vertex(CdtWorkMesh& mesh, CdtId p);
// insert_vertex of each point in the given order; the first failure ends it with its text. Dead
// slots may be dropped meanwhile (the live ones keep their order, and with it every result), so
// slot numbers held from before the call do not survive it.
std::expected<void, std::string> insert_vertices(CdtWorkMesh& mesh, std::span<const CdtId> order);
// Drops the dead slots: the live ones keep their order and become slots 0, 1, ...; neighbour
// links, the vertex index and the walk's start follow them. Returns each old slot's new number
// (-1 for a dropped one), for lists kept per slot elsewhere; empty when no slot was dead.
std::vector<std::int32_t> compact_slots(CdtWorkMesh& mesh);
// The entries of a list kept per slot that belong to live slots, at their new numbers.
template <class T>
void follow_slots(std::vector<T>& per_slot, std::span<const std::int32_t> renumbered) {
    if (renumbered.empty()) return;
    std::size_t kept = 0;
    // New numbers count the live slots before, so the list can close up in place.
    for (std::size_t s = 0; s < per_slot.size() && s < renumbered.size(); ++s)
        if (renumbered[s] >= 0) per_slot[kept++] = per_slot[s];
    per_slot.resize(kept);
}

// Appends a live slot with no neighbours and counts it in the vertex index.
std::int32_t append_slot(CdtWorkMesh& mesh, const CdtTet& t);
// Flags a live slot dead and drops it from the vertex index.
void kill_slot(CdtWorkMesh& mesh, std::int32_t slot);

}  // namespace varnok
