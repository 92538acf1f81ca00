#include "meshing/cdt_mesh.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace varnok {
namespace {

constexpr double kUnknownSide = std::numeric_limits<double>::quiet_NaN();

std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Keyed at random once per process, so that no input can be crafted to collide.
std::atomic<std::uint64_t>& hash_key_store() {
    static std::atomic<std::uint64_t> key = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return key;
}

std::uint64_t hash_key() { return hash_key_store().load(std::memory_order_relaxed); }

// Working ids fit in 32 bits, so the first two share a word: two rounds of mixing, not three.
// Larger ids only collide more often; the look-ups compare whole keys.
std::size_t face_hash(const FaceKey& k) {
    return static_cast<std::size_t>(mix64(mix64(hash_key() ^ ((k[0] << 32) ^ k[1])) ^ k[2]));
}

void face_set_reserve(FaceKeySet& set, std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n + 16) cap *= 2;
    if (cap <= set.table.size()) return;
    FaceKeySet grown;
    grown.table.resize(cap);
    grown.used.assign(cap, 0);
    for (std::size_t i = 0; i < set.table.size(); ++i)
        if (set.used[i]) face_set_insert(grown, set.table[i]);
    set = std::move(grown);
}

void ensure_point_index(CdtWorkMesh& mesh) {
    if (mesh.live_incidence.size() < mesh.points.size()) {
        mesh.live_incidence.resize(mesh.points.size(), 0);
        mesh.vertex_slot.resize(mesh.points.size(), -1);
    }
}

// append_slot once the point index covers every point.
// Takes the corners by value: a caller may hand in one of the mesh's own slots, which growing the
// list moves.
std::int32_t push_slot(CdtWorkMesh& mesh, const CdtTet t) {
    const auto slot = static_cast<std::int32_t>(mesh.tets.size());
    mesh.tets.push_back(t);
    mesh.neighbours.push_back({-1, -1, -1, -1});
    mesh.dead.push_back(0);
    for (CdtId v : t) {
        ++mesh.live_incidence[v];
        mesh.vertex_slot[v] = slot;
    }
    return slot;
}

void retire_slot(CdtWorkMesh& mesh, std::int32_t slot) {
    mesh.dead[static_cast<std::size_t>(slot)] = 1;
    for (CdtId v : mesh.tets[static_cast<std::size_t>(slot)]) --mesh.live_incidence[v];
}

const Point3& corner(const CdtWorkMesh& mesh, std::int32_t slot, int i) {
    return mesh.points[mesh.tets[static_cast<std::size_t>(slot)][static_cast<std::size_t>(i)]];
}

// orient3d_det(face k of the slot, p).
double face_side(const CdtWorkMesh& mesh, std::int32_t slot, int k, CdtId p) {
    const int* f = kFaceVertices[k];
    return orient3d_det(corner(mesh, slot, f[0]), corner(mesh, slot, f[1]), corner(mesh, slot, f[2]), mesh.points[p]);
}

FaceKey slot_face_key(const CdtWorkMesh& mesh, std::int32_t slot, int k) {
    const CdtTet& t = mesh.tets[static_cast<std::size_t>(slot)];
    const int* f = kFaceVertices[k];
    return face_key(t[f[0]], t[f[1]], t[f[2]]);
}

double longest_edge_cubed(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
    const Point3* p[4] = {&a, &b, &c, &d};
    double longest = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const double dx = (*p[i])[0] - (*p[j])[0], dy = (*p[i])[1] - (*p[j])[1], dz = (*p[i])[2] - (*p[j])[2];
            longest = std::max(longest, dx * dx + dy * dy + dz * dz);
        }
    const double l = std::sqrt(longest);
    return std::max(l * l * l, 1e-300);
}


// Room for every edge of the given number of faces at a load of a sixth at most. Only that much
// of the table is used, so that after one huge cavity the small ones stay in the cache.
void size_edge_table(CdtScratch& sc, std::size_t faces) {
    std::size_t cap = 64;
    while (cap < 9 * faces) cap *= 2;
    if (cap > sc.edge_table.size()) sc.edge_table.resize(cap);
    sc.edge_mask = cap - 1;
    sc.edge_shift = 64 - std::countr_zero(cap);
}

// A new stamp for one insertion's edges; entries with older stamps count as empty.
std::uint32_t next_edge_stamp(CdtScratch& sc) {
    if (++sc.edge_stamp == 0) {
        std::fill(sc.edge_table.begin(), sc.edge_table.end(), CdtScratch::EdgeEntry{});
        sc.edge_stamp = 1;
    }
    return sc.edge_stamp;
}

// Fibonacci hashing of an edge word: the top bits of the product, as many as the table needs.
std::size_t edge_home(std::uint64_t word, int shift) {
    return static_cast<std::size_t>(((word ^ (word >> 29)) * 0x9E3779B97F4A7C15ULL) >> shift);
}

constexpr std::uint32_t kGluedFlag = 1u << 31;

// Glues the new slots to one another: the face of new slot i opposite its vertex e (e < 3) holds
// p and the base edge without vertex e, and meets the other new slot on that edge. False when
// some edge is not shared by exactly two boundary faces. Every edge has at most two faces and
// there are 3F/2 distinct edges for F faces exactly when every edge has two.
bool glue_boundary_faces(CdtScratch& sc, std::int32_t base) {
    const std::uint32_t stamp = next_edge_stamp(sc);
    size_edge_table(sc, sc.faces.size());
    const std::size_t mask = sc.edge_mask;
    const int shift = sc.edge_shift;
    CdtScratch::EdgeEntry* table = sc.edge_table.data();
    const std::size_t count = sc.faces.size();
    const CavityFace* faces = sc.faces.data();
    // Whether an edge is met for the first or the second time is a coin toss to the branch
    // predictor, so both cases run the same stores: a first sighting writes into a spare entry.
    // The entry of face i's side e is link 4i + e.
    sc.fresh_links.resize(count + 1);
    std::int32_t* links = sc.fresh_links.data()->data();
    const auto spare = static_cast<std::uint32_t>(count << 2);
    std::size_t distinct = 0;
    std::uint32_t crowded = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const CdtVertex t0 = faces[i].fresh[0], t1 = faces[i].fresh[1], t2 = faces[i].fresh[2];
        links[4 * i + 3] = faces[i].outside;
        const CdtVertex ends[3][2] = {{t1, t2}, {t0, t2}, {t0, t1}};
        for (std::uint32_t e = 0; e < 3; ++e) {
            const CdtVertex a = std::min(ends[e][0], ends[e][1]), b = std::max(ends[e][0], ends[e][1]);
            const std::uint64_t word = (std::uint64_t{a} << 32) | b;
            std::size_t at = edge_home(word, shift);
            while (table[at].stamp == stamp && table[at].edge != word) at = (at + 1) & mask;
            CdtScratch::EdgeEntry& entry = table[at];
            const bool seen = entry.stamp == stamp;
            const std::uint32_t ref = entry.ref;
            crowded |= seen ? ref & kGluedFlag : 0;
            distinct += !seen;
            const std::uint32_t other = seen ? ref & ~kGluedFlag : spare;
            const auto mine = static_cast<std::uint32_t>(i << 2) | e;
            links[other] = base + static_cast<std::int32_t>(i);
            links[mine] = seen ? base + static_cast<std::int32_t>(other >> 2) : -1;
            entry.edge = word;
            entry.stamp = stamp;
            entry.ref = seen ? ref | kGluedFlag : mine;
        }
    }
    return crowded == 0 && 2 * distinct == 3 * count;
}

// glue_boundary_faces for a boundary whose faces all turn one way about p, as those of a cavity
// every face of which p sees from inside: each edge then appears once in each direction, and a
// side finds its neighbour under the reverse of its own directed edge. All edges are entered
// before any is looked up, so that no look-up waits on an entry just written. False when some
// directed edge is missing or doubled (then the undirected gluing decides). The side of new slot
// i opposite its vertex e runs along t[e+1] -> t[e+2] (indices mod 3) of its base t.
bool glue_oriented_faces(CdtScratch& sc, std::int32_t base) {
    const std::uint32_t stamp = next_edge_stamp(sc);
    const std::size_t count = sc.faces.size();
    size_edge_table(sc, 2 * count);
    const std::size_t mask = sc.edge_mask;
    const int shift = sc.edge_shift;
    CdtScratch::EdgeEntry* table = sc.edge_table.data();
    const CavityFace* faces = sc.faces.data();
    // The three sides' directed edges as words, the first id high, written out: indices computed
    // mod 3 in a loop cost more than the probes.
    auto forward = [](const CdtTet& t, std::uint64_t (&w)[3]) {
        const std::uint64_t t0 = t[0], t1 = t[1], t2 = t[2];
        w[0] = (t1 << 32) | t2;
        w[1] = (t2 << 32) | t0;
        w[2] = (t0 << 32) | t1;
    };
    bool doubled = false;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t words[3];
        forward(faces[i].fresh, words);
        for (std::uint32_t e = 0; e < 3; ++e) {
            const std::uint64_t word = words[e];
            std::size_t at = edge_home(word, shift);
            for (; table[at].stamp == stamp; at = (at + 1) & mask) doubled = doubled || table[at].edge == word;
            table[at] = {word, stamp, static_cast<std::uint32_t>(i << 2) | e};
        }
    }
    if (doubled) return false;
    sc.fresh_links.resize(count);
    std::array<std::int32_t, 4>* fresh_links = sc.fresh_links.data();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t words[3];
        forward(faces[i].fresh, words);
        std::array<std::int32_t, 4>& links = fresh_links[i];
        for (std::uint32_t e = 0; e < 3; ++e) {
            const std::uint64_t reverse = (words[e] << 32) | (words[e] >> 32);
            std::size_t at = edge_home(reverse, shift);
            while ((table[at].stamp == stamp) & (table[at].edge != reverse)) at = (at + 1) & mask;
            if (table[at].stamp != stamp) return false;
            links[e] = base + static_cast<std::int32_t>(table[at].ref >> 2);
        }
        links[3] = faces[i].outside;
    }
    return true;
}

const FaceKeySet& no_constraints() {
    static const FaceKeySet none;
    return none;
}

}  // namespace

void rekey_cdt_hashing(std::uint64_t key) { hash_key_store().store(key, std::memory_order_relaxed); }

std::size_t keyed_hash(std::span<const std::uint64_t> words) {
    std::uint64_t h = hash_key();
    for (std::uint64_t w : words) h = mix64(h ^ w);
    return static_cast<std::size_t>(h);
}

FaceKey face_key(CdtId a, CdtId b, CdtId c) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {a, b, c};
}

std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

void face_set_insert(FaceKeySet& set, const FaceKey& key) {
    set.generation = next_generation();
    if (2 * (set.count + 1) + 16 > set.table.size()) face_set_reserve(set, 2 * set.count + 1);
    const std::size_t mask = set.table.size() - 1;
    for (std::size_t i = face_hash(key) & mask;; i = (i + 1) & mask) {
        if (!set.used[i]) {
            set.used[i] = 1;
            set.table[i] = key;
            ++set.count;
            return;
        }
        if (set.table[i] == key) return;
    }
}

bool face_set_contains(const FaceKeySet& set, const FaceKey& key) {
    if (set.count == 0) return false;
    const std::size_t mask = set.table.size() - 1;
    for (std::size_t i = face_hash(key) & mask; set.used[i]; i = (i + 1) & mask) {
        const FaceKey& k = set.table[i];
        if (k[0] == key[0] && k[1] == key[1] && k[2] == key[2]) return true;
    }
    return false;
}

FaceKeySet face_key_set(std::span<const CdtTri> triangles) {
    FaceKeySet set;
    face_set_reserve(set, triangles.size());
    for (const CdtTri& t : triangles) face_set_insert(set, face_key(t[0], t[1], t[2]));
    return set;
}

CdtWorkMesh work_mesh_around(std::vector<Point3> points) {
    CdtWorkMesh mesh;
    mesh.points = std::move(points);
    ensure_point_index(mesh);
    const bool flipped = orient3d_det(mesh.points[0], mesh.points[1], mesh.points[2], mesh.points[3]) < 0;
    append_slot(mesh, flipped ? CdtTet{0, 2, 1, 3} : CdtTet{0, 1, 2, 3});
    mesh.walk_start = 0;
    mesh.delaunay = true;
    return mesh;
}

std::int32_t append_slot(CdtWorkMesh& mesh, const CdtTet& t) {
    ensure_point_index(mesh);
    mesh.delaunay = false;
    return push_slot(mesh, t);
}


void kill_slot(CdtWorkMesh& mesh, std::int32_t slot) {
    mesh.delaunay = false;
    retire_slot(mesh, slot);
}

double orient3d_ids(std::span<const Point3> points, CdtId a, CdtId b, CdtId c, CdtId d) {
    return orient3d_det(points[a], points[b], points[c], points[d]);
}

double insphere_oriented(const CdtWorkMesh& mesh, std::int32_t slot, CdtId p) {
    const Point3 &a = corner(mesh, slot, 0), &b = corner(mesh, slot, 1), &c = corner(mesh, slot, 2),
                 &d = corner(mesh, slot, 3);
    const double s = insphere_det(a, b, c, d, mesh.points[p]);
    return orient3d_det(a, b, c, d) < 0 ? -s : s;
}

bool point_in_tet(const CdtWorkMesh& mesh, std::int32_t slot, CdtId p) {
    const CdtTet& t = mesh.tets[static_cast<std::size_t>(slot)];
    if (t[0] == p || t[1] == p || t[2] == p || t[3] == p) return true;
    for (int k = 0; k < 4; ++k)
        if (sign_of(face_side(mesh, slot, k, p)) == -kInnerSide[k]) return false;
    return true;
}

bool is_vertex(const CdtWorkMesh& mesh, CdtId p) {
    return p < mesh.live_incidence.size() && mesh.live_incidence[p] > 0;
}

const std::vector<std::int32_t>& vertex_star(CdtWorkMesh& mesh, CdtId p) {
    CdtScratch& sc = mesh.scratch;
    sc.star.clear();
    if (!is_vertex(mesh, p)) return sc.star;
    sc.star_mark.resize(mesh.tets.size(), 0);
    if (++sc.star_stamp == 0) {
        std::fill(sc.star_mark.begin(), sc.star_mark.end(), 0);
        sc.star_stamp = 1;
    }
    // The live slots around a vertex are connected through the faces that hold it.
    const std::int32_t start = mesh.vertex_slot[p];
    sc.star_mark[static_cast<std::size_t>(start)] = sc.star_stamp;
    sc.star.push_back(start);
    for (std::size_t i = 0; i < sc.star.size(); ++i) {
        const std::int32_t s = sc.star[i];
        for (int k = 0; k < 4; ++k) {
            if (mesh.tets[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] == p) continue;
            const std::int32_t n = mesh.neighbours[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
            if (n < 0 || mesh.dead[static_cast<std::size_t>(n)] ||
                sc.star_mark[static_cast<std::size_t>(n)] == sc.star_stamp)
                continue;
            sc.star_mark[static_cast<std::size_t>(n)] = sc.star_stamp;
            sc.star.push_back(n);
        }
    }
    if (sc.star.size() != mesh.live_incidence[p]) {
        // Only a broken neighbour structure gets here; the scan still answers correctly.
        sc.star.clear();
        for (std::size_t s = 0; s < mesh.tets.size(); ++s) {
            const CdtTet& t = mesh.tets[s];
            if (!mesh.dead[s] && (t[0] == p || t[1] == p || t[2] == p || t[3] == p))
                sc.star.push_back(static_cast<std::int32_t>(s));
        }
    }
    return sc.star;
}

bool edge_exists(CdtWorkMesh& mesh, CdtId a, CdtId b) {
    for (std::int32_t s : vertex_star(mesh, a)) {
        const CdtTet& t = mesh.tets[static_cast<std::size_t>(s)];
        if (t[0] == b || t[1] == b || t[2] == b || t[3] == b) return true;
    }
    return false;
}

bool face_exists(CdtWorkMesh& mesh, CdtId a, CdtId b, CdtId c) {
    for (std::int32_t s : vertex_star(mesh, a)) {
        const CdtTet& t = mesh.tets[static_cast<std::size_t>(s)];
        const bool hb = t[0] == b || t[1] == b || t[2] == b || t[3] == b;
        const bool hc = t[0] == c || t[1] == c || t[2] == c || t[3] == c;
        if (hb && hc) return true;
    }
    return false;
}

bool segment_crosses_face(std::span<const Point3> points, CdtId a, CdtId b, const CdtTri& face) {
    const CdtId c = face[0], d = face[1], e = face[2];
    if (a == c || a == d || a == e || b == c || b == d || b == e) return false;
    const int f = sign_of(orient3d_ids(points, c, d, e, a));
    const int g = sign_of(orient3d_ids(points, c, d, e, b));
    if (f == 0 || g == 0 || f == g) return false;
    const int h = sign_of(orient3d_ids(points, a, b, c, d));
    const int l = sign_of(orient3d_ids(points, a, b, d, e));
    const int m = sign_of(orient3d_ids(points, a, b, e, c));
    return h * l >= 0 && l * m >= 0 && h * m >= 0;
}

double tet_shape_quality(std::span<const Point3> points, const CdtTet& t) {
    const Point3 &a = points[t[0]], &b = points[t[1]], &c = points[t[2]], &d = points[t[3]];
    return std::fabs(orient3d_det(a, b, c, d)) / longest_edge_cubed(a, b, c, d);
}

double tet_volume(std::span<const Point3> points, const CdtTet& t) {
    const Point3 &a = points[t[0]], &b = points[t[1]], &c = points[t[2]], &d = points[t[3]];
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    const double wx = d[0] - a[0], wy = d[1] - a[1], wz = d[2] - a[2];
    return (ux * (vy * wz - vz * wy) + uy * (vz * wx - vx * wz) + uz * (vx * wy - vy * wx)) / 6.0;
}

std::expected<std::int32_t, std::string> locate_point(CdtWorkMesh& mesh, CdtId p) {
    const std::size_t n = mesh.tets.size();
    if (n == 0) return std::unexpected(std::string("open"));
    std::size_t start = std::min(mesh.walk_start, n - 1);
    for (std::size_t i = 0; i < n && mesh.dead[start]; ++i) start = (start + 1) % n;

    std::int32_t found = -1;
    auto cur = static_cast<std::int32_t>(start);
    std::int32_t prev = -1;
    const std::size_t max_steps = std::max<std::size_t>(8, 4 * n);
    for (std::size_t step = 0; step < max_steps; ++step) {
        if (mesh.dead[static_cast<std::size_t>(cur)]) break;
        const auto& nb = mesh.neighbours[static_cast<std::size_t>(cur)];
        int exit = -1;
        for (int k = 0; k < 4; ++k) {
            // The face just crossed has p strictly on this side: it cannot separate.
            if (prev >= 0 && nb[static_cast<std::size_t>(k)] == prev) continue;
            if (sign_of(face_side(mesh, cur, k, p)) == -kInnerSide[k]) {
                exit = k;
                break;
            }
        }
        if (exit < 0) {
            found = cur;
            break;
        }
        const std::int32_t next = nb[static_cast<std::size_t>(exit)];
        if (next < 0) break;  // p lies beyond the hull on this side
        prev = cur;
        cur = next;
    }
    if (found < 0) {
        for (std::size_t s = 0; s < n && found < 0; ++s)
            if (!mesh.dead[s] && point_in_tet(mesh, static_cast<std::int32_t>(s), p))
                found = static_cast<std::int32_t>(s);
    }
    if (found < 0) return std::unexpected(std::string("open"));
    mesh.walk_start = static_cast<std::size_t>(found);
    return found;
}

namespace {

// Takes the stamps of one insertion: up to three, never wrapping onto old marks.
std::uint32_t next_stamps(CdtWorkMesh& mesh) {
    auto& mark = mesh.visit_mark;
    mark.resize(mesh.tets.size(), 0);
    if (mesh.visit_stamp >= std::numeric_limits<std::uint32_t>::max() - 3) {
        std::fill(mark.begin(), mark.end(), 0);
        mesh.visit_stamp = 0;
    }
    return ++mesh.visit_stamp;
}

// Replaces the cavity's slots by the new ones of sc.faces, glued among themselves already, and
// links each to the slot outside its base.
void commit_cavity(CdtWorkMesh& mesh, std::span<const std::int32_t> cavity) {
    CdtScratch& sc = mesh.scratch;
    for (std::int32_t s : cavity) retire_slot(mesh, s);
    const std::size_t base = mesh.tets.size(), count = sc.faces.size();
    mesh.tets.resize(base + count);
    mesh.neighbours.resize(base + count);
    mesh.dead.resize(base + count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const CavityFace& cf = sc.faces[i];
        const auto ns = static_cast<std::int32_t>(base + i);
        mesh.tets[base + i] = cf.fresh;
        for (CdtVertex v : cf.fresh) {
            ++mesh.live_incidence[v];
            mesh.vertex_slot[v] = ns;
        }
        mesh.neighbours[base + i] = sc.fresh_links[i];
        if (cf.outside >= 0)
            for (auto& back : mesh.neighbours[static_cast<std::size_t>(cf.outside)])
                if (back == cf.slot) {
                    back = ns;
                    break;
                }
    }
    if (!sc.faces.empty()) mesh.walk_start = mesh.tets.size() - 1;
}

// The insertion of p with one seed and no constraints when the cavity grown through
// circumspheres alone has only faces that p sees strictly from inside: then neither absorption
// pass adds a slot, the cavity is the one the general insertion finds, and so are the new slots.
// False, with nothing changed but visit marks, when that does not hold (a face p does not see
// so, a dead neighbour, a boundary that is no closed surface); the general insertion decides.
//
// The visibility of a face between a cavity slot C and an outside slot N needs no test when the
// mesh is Delaunay and p lies strictly inside the circumsphere of C. Spheres through the circle
// of the face form a pencil: with h the height above the face's plane towards N, r the distance
// from the circle's axis and rho its radius, x lies strictly inside the sphere of centre height
// t exactly when r^2 + h^2 - rho^2 < 2ht. N's apex (h > 0, on N's sphere t_N) is not strictly
// inside C's sphere, so t_N >= t_C; p strictly inside C's sphere but not strictly inside N's
// then rules out h > 0 (it would be inside N's) and h = 0 (inside the circle, so inside both):
// p is strictly on C's side. Cavity slots other than the seed hold p strictly inside their
// spheres by the growth test; the seed does when it holds p and p is at none of its corners,
// since every point of a closed tetrahedron but its corners is strictly inside its sphere. Faces
// on the hull have no N and are tested. The new slots keep the mesh Delaunay (the classic
// argument for a cavity of all slots whose spheres hold p, which is connected in a Delaunay mesh).
bool insert_by_spheres(CdtWorkMesh& mesh, CdtId p, std::int32_t seed, bool seed_holds_p) {
    if (seed < 0 || static_cast<std::size_t>(seed) >= mesh.tets.size() || mesh.dead[static_cast<std::size_t>(seed)])
        return false;
    ensure_point_index(mesh);
    CdtScratch& sc = mesh.scratch;
    const std::uint32_t stamp = next_stamps(mesh);
    const std::uint32_t turned_down = ++mesh.visit_stamp;
    std::uint32_t* mark = mesh.visit_mark.data();
    const CdtTet* tets = mesh.tets.data();
    const std::array<std::int32_t, 4>* links = mesh.neighbours.data();
    const std::uint8_t* dead = mesh.dead.data();
    const Point3* pts = mesh.points.data();
    const Point3& pp = pts[p];

    bool proven = false;
    if (mesh.delaunay && seed_holds_p) {
        proven = true;
        for (CdtVertex v : tets[seed]) proven = proven && pts[v] != pp;
    }

    // The growth writes through raw pointers and keeps its counts in locals: a store into the
    // byte masks may alias anything, which would have every vector's ends reloaded after it.
    // The buffers only grow; their sizes are the room, not the counts.
    if (sc.cavity.size() < 64) {
        sc.cavity.resize(64);
        sc.boundary.resize(64);
        sc.stack.resize(64);
    }
    std::int32_t* cavity = sc.cavity.data();
    std::uint8_t* boundary = sc.boundary.data();
    std::int32_t* stack = sc.stack.data();
    std::size_t room = sc.cavity.size(), members = 0, depth = 0;
    // The stack holds members, so it never needs more room than they do.
    auto make_room = [&] {
        room *= 2;
        sc.cavity.resize(room);
        sc.boundary.resize(room);
        sc.stack.resize(room);
        cavity = sc.cavity.data();
        boundary = sc.boundary.data();
        stack = sc.stack.data();
    };
    mark[seed] = stamp;
    cavity[members] = seed;
    boundary[members] = 0;
    stack[depth++] = static_cast<std::int32_t>(members++);
    while (depth > 0) {
        const auto ci = static_cast<std::size_t>(stack[--depth]);
        const std::array<std::int32_t, 4> nb = links[cavity[ci]];
        // The four neighbours lie anywhere in the slot lists: ask for all of them at once, their
        // links too, which the cavity's growth or its commit reads next.
        for (std::int32_t n : nb)
            if (n >= 0) {
                __builtin_prefetch(&tets[n]);
                __builtin_prefetch(&mark[n]);
                __builtin_prefetch(&links[n]);
            }
        unsigned bits = 0;
        for (int k = 0; k < 4; ++k) {
            const std::int32_t n = nb[static_cast<std::size_t>(k)];
            if (n < 0) {
                bits |= 1u << k;
                continue;
            }
            std::uint32_t& seen = mark[n];
            if (seen == stamp) continue;
            if (seen != turned_down) {
                if (dead[n]) return false;
                const CdtTet& t = tets[n];
                if (insphere_det(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]], pp) > 0) {
                    seen = stamp;
                    if (members == room) make_room();
                    cavity[members] = n;
                    boundary[members] = 0;
                    stack[depth++] = static_cast<std::int32_t>(members++);
                    continue;
                }
                seen = turned_down;
            }
            bits |= 1u << k;
        }
        boundary[ci] = static_cast<std::uint8_t>(bits);
    }

    sc.faces.clear();
    const auto base = static_cast<std::int32_t>(mesh.tets.size());
    for (std::size_t ci = 0; ci < members; ++ci) {
        const unsigned bits = boundary[ci];
        if (bits == 0) continue;
        const std::int32_t s = cavity[ci];
        const CdtTet& t = tets[s];
        for (int k = 0; k < 4; ++k) {
            if (!(bits & (1u << k))) continue;
            const std::int32_t n = links[s][static_cast<std::size_t>(k)];
            const int* f = kFaceVertices[k];
            const CdtVertex a = t[f[0]], b = t[f[1]], c = t[f[2]];
            if (!(proven && n >= 0) && sign_of(orient3d_det(pts[a], pts[b], pts[c], pp)) != kInnerSide[k]) return false;
            // orient3d_det(a, b, c, p) has the sign kInnerSide[k]; exchange b and c when it is negative.
            const CdtTet fresh = kInnerSide[k] > 0 ? CdtTet{a, b, c, static_cast<CdtVertex>(p)}
                                                   : CdtTet{a, c, b, static_cast<CdtVertex>(p)};
            sc.faces.push_back({s, k, n, fresh});
        }
    }
    if (!glue_oriented_faces(sc, base)) return false;
    commit_cavity(mesh, std::span<const std::int32_t>(cavity, members));
    mesh.delaunay = mesh.delaunay && proven;
    return true;
}

std::expected<void, std::string> insert_in_cavity(CdtWorkMesh& mesh, CdtId p, std::span<const std::int32_t> seeds,
                                                  const FaceKeySet& constraints) {
    ensure_point_index(mesh);
    CdtScratch& sc = mesh.scratch;
    const std::uint32_t stamp = next_stamps(mesh);
    auto& mark = mesh.visit_mark;
    // Neighbours whose circumsphere was found not to hold p: asked once however many cavity faces
    // they share.
    const std::uint32_t turned_down = ++mesh.visit_stamp;
    const bool constrained = !face_set_empty(constraints);
    if (constrained) {
        if (sc.constraint_generation != constraints.generation) {
            sc.constraint_bits.clear();
            sc.constraint_generation = constraints.generation;
        }
        sc.constraint_bits.resize(mesh.tets.size(), 0);
    }
    auto is_constraint = [&](std::int32_t s, int k) {
        if (!constrained) return false;
        std::uint8_t& bits = sc.constraint_bits[static_cast<std::size_t>(s)];
        if (!(bits & (16 << k))) {
            bits = static_cast<std::uint8_t>(bits | (16 << k));
            if (face_set_contains(constraints, slot_face_key(mesh, s, k))) bits = static_cast<std::uint8_t>(bits | (1 << k));
        }
        return (bits & (1 << k)) != 0;
    };
    auto nb = [&](std::int32_t s, int k) {
        return mesh.neighbours[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
    };
    auto open_to = [&](std::int32_t n) {
        return n >= 0 && mark[static_cast<std::size_t>(n)] != stamp && !mesh.dead[static_cast<std::size_t>(n)];
    };

    sc.cavity.clear();
    sc.side.clear();
    sc.boundary.clear();
    auto add = [&](std::int32_t s) {
        mark[static_cast<std::size_t>(s)] = stamp;
        sc.cavity.push_back(s);
        sc.side.push_back({kUnknownSide, kUnknownSide, kUnknownSide, kUnknownSide});
        sc.boundary.push_back(0);
    };
    auto side = [&](std::size_t ci, int k) {
        double& v = sc.side[ci][static_cast<std::size_t>(k)];
        if (std::isnan(v)) v = face_side(mesh, sc.cavity[ci], k, p);
        return v;
    };

    for (std::int32_t s : seeds)
        if (s >= 0 && static_cast<std::size_t>(s) < mesh.tets.size() && open_to(s)) add(s);

    // Growth through circumspheres that hold p strictly. A neighbour turned down here can join
    // no more (its test does not depend on who asks), so the faces that bound the cavity after
    // the growth are known as it goes: kept per entry as a bit mask. The stack holds entries.
    sc.stack.clear();
    for (std::size_t ci = 0; ci < sc.cavity.size(); ++ci) sc.stack.push_back(static_cast<std::int32_t>(ci));
    const Point3& pp = mesh.points[p];
    while (!sc.stack.empty()) {
        const auto ci = static_cast<std::size_t>(sc.stack.back());
        sc.stack.pop_back();
        const std::int32_t s = sc.cavity[ci];
        unsigned bits = 0;
        for (int k = 0; k < 4; ++k) {
            const std::int32_t n = nb(s, k);
            if (n < 0 || is_constraint(s, k)) {
                bits |= 1u << k;
                continue;
            }
            std::uint32_t& seen = mark[static_cast<std::size_t>(n)];
            if (seen == stamp) continue;
            if (seen != turned_down && !mesh.dead[static_cast<std::size_t>(n)] &&
                insphere_det(corner(mesh, n, 0), corner(mesh, n, 1), corner(mesh, n, 2), corner(mesh, n, 3), pp) > 0) {
                add(n);
                sc.stack.push_back(static_cast<std::int32_t>(sc.cavity.size() - 1));
            } else {
                seen = turned_down;
                bits |= 1u << k;
            }
        }
        sc.boundary[ci] = static_cast<std::uint8_t>(bits);
    }

    // Absorb neighbours behind faces that p does not see strictly from inside, first those
    // coplanar with p (which only settles the order), then every other one.
    auto absorb = [&](auto&& take) {
        for (;;) {
            const std::size_t end = sc.cavity.size();
            bool added = false;
            for (std::size_t ci = 0; ci < end; ++ci) {
                const std::int32_t s = sc.cavity[ci];
                for (int k = 0; k < 4; ++k) {
                    const std::int32_t n = nb(s, k);
                    if (!open_to(n) || is_constraint(s, k)) continue;
                    if (take(side(ci, k), k)) {
                        add(n);
                        added = true;
                    }
                }
            }
            if (!added) return;
        }
    };
    // Both absorptions take a neighbour only through a bounding face that p does not see strictly
    // from inside; when there is none (almost always), neither pass would add anything.
    bool absorbing = false;
    for (std::size_t ci = 0; ci < sc.cavity.size() && !absorbing; ++ci) {
        const std::int32_t s = sc.cavity[ci];
        for (int k = 0; k < 4 && !absorbing; ++k) {
            if (!(sc.boundary[ci] & (1u << k))) continue;
            const std::int32_t n = nb(s, k);
            if (!open_to(n) || is_constraint(s, k)) continue;
            const double o = side(ci, k);
            absorbing = o == 0.0 || sign_of(o) != kInnerSide[k];
        }
    }
    if (absorbing) {
        absorb([](double o, int) { return o == 0.0; });
        absorb([](double o, int k) { return sign_of(o) != kInnerSide[k]; });
        for (std::size_t ci = 0; ci < sc.cavity.size(); ++ci) {
            unsigned bits = 0;
            for (int k = 0; k < 4; ++k) {
                const std::int32_t n = nb(sc.cavity[ci], k);
                if (n < 0 || mark[static_cast<std::size_t>(n)] != stamp || is_constraint(sc.cavity[ci], k)) bits |= 1u << k;
            }
            sc.boundary[ci] = static_cast<std::uint8_t>(bits);
        }
    }

    if (sc.cavity.empty()) return std::unexpected(std::string("nonmanifold cavity"));

    // The bounding faces are kept as masks, so the new stamp of the members matters no further.
    if (seeds.size() >= 2) {
        const std::uint32_t reached = ++mesh.visit_stamp;
        mark[static_cast<std::size_t>(sc.cavity[0])] = reached;
        sc.stack.assign(1, sc.cavity[0]);
        std::size_t count = 1;
        while (!sc.stack.empty()) {
            const std::int32_t s = sc.stack.back();
            sc.stack.pop_back();
            for (int k = 0; k < 4; ++k) {
                const std::int32_t n = nb(s, k);
                if (n < 0 || mark[static_cast<std::size_t>(n)] != stamp || is_constraint(s, k)) continue;
                mark[static_cast<std::size_t>(n)] = reached;
                ++count;
                sc.stack.push_back(n);
            }
        }
        for (std::int32_t s : sc.cavity) mark[static_cast<std::size_t>(s)] = reached;
        if (count < sc.cavity.size()) return std::unexpected(std::string("disconnected cavity"));
    }

    double threshold = 0.0;
    if (constrained) {
        threshold = 0.02;
        for (std::int32_t s : sc.cavity)
            threshold = std::min(threshold, tet_shape_quality(mesh.points, mesh.tets[static_cast<std::size_t>(s)]));
        if (seeds.size() >= 2) threshold = std::max(threshold, 0.0002);
    }

    // Each boundary face becomes the slot base + its index; its three faces through p are glued
    // to the other new slot on the same edge, found in a small table of the boundary's edges.
    sc.faces.clear();
    const auto base = static_cast<std::int32_t>(mesh.tets.size());
    for (std::size_t ci = 0; ci < sc.cavity.size(); ++ci) {
        const std::int32_t s = sc.cavity[ci];
        const CdtTet& t = mesh.tets[static_cast<std::size_t>(s)];
        for (int k = 0; k < 4; ++k) {
            // A constraint face inside the cavity would vanish with it: it is kept as a boundary
            // face, which p cannot see from both sides, so such an insertion is refused.
            if (!(sc.boundary[ci] & (1u << k))) continue;
            const std::int32_t n = nb(s, k);
            const double o = side(ci, k);
            if (o == 0.0 || sign_of(o) != kInnerSide[k])
                return std::unexpected(std::string("flat or invisible cavity face"));
            const int* f = kFaceVertices[k];
            const CdtId a = t[f[0]], b = t[f[1]], c = t[f[2]];
            if (threshold > 0.0 &&
                std::fabs(o) / longest_edge_cubed(mesh.points[a], mesh.points[b], mesh.points[c], pp) < threshold)
                return std::unexpected(std::string("refinement sliver"));
            // orient3d_det(a, b, c, p) has the sign kInnerSide[k]; exchange b and c when it is negative.
            const CdtTet fresh = kInnerSide[k] > 0 ? make_tet(a, b, c, p) : make_tet(a, c, b, p);
            sc.faces.push_back({s, k, n, fresh});
        }
    }
    if (!glue_boundary_faces(sc, base)) return std::unexpected(std::string("nonmanifold cavity"));
    commit_cavity(mesh, sc.cavity);
    mesh.delaunay = false;
    return {};
}

}  // namespace

std::expected<void, std::string> bowyer_watson_insert(CdtWorkMesh& mesh, CdtId p,
                                                      std::span<const std::int32_t> seeds,
                                                      const FaceKeySet& constraints) {
    if (seeds.size() == 1 && face_set_empty(constraints) && insert_by_spheres(mesh, p, seeds[0], false)) return {};
    return insert_in_cavity(mesh, p, seeds, constraints);
}

std::vector<std::int32_t> compact_slots(CdtWorkMesh& mesh) {
    const std::size_t n = mesh.tets.size();
    std::vector<std::int32_t> renumbered(n, -1);
    std::size_t live = 0;
    for (std::size_t s = 0; s < n; ++s)
        if (!mesh.dead[s]) renumbered[s] = static_cast<std::int32_t>(live++);
    if (live == n) return {};
    // A dead start steps forward to the next live slot, as the walk itself would.
    std::size_t start = std::min(mesh.walk_start, n - 1);
    for (std::size_t i = 0; i < n && mesh.dead[start]; ++i) start = (start + 1) % n;
    for (std::size_t s = 0; s < n; ++s) {
        const std::int32_t to = renumbered[s];
        if (to < 0) continue;
        mesh.tets[static_cast<std::size_t>(to)] = mesh.tets[s];
        std::array<std::int32_t, 4> nb = mesh.neighbours[s];
        for (std::int32_t& x : nb)
            if (x >= 0) x = renumbered[static_cast<std::size_t>(x)];
        mesh.neighbours[static_cast<std::size_t>(to)] = nb;
    }
    mesh.tets.resize(live);
    mesh.neighbours.resize(live);
    mesh.dead.assign(live, 0);
    mesh.visit_mark.assign(live, 0);
    // The vertex index keeps its slots (and with them the order in which a star is found); a
    // vertex whose recorded slot died gets the first live slot that holds it.
    bool stale = false;
    for (std::size_t v = 0; v < mesh.vertex_slot.size(); ++v) {
        if (v >= mesh.live_incidence.size() || mesh.live_incidence[v] == 0) continue;
        const std::int32_t old = mesh.vertex_slot[v];
        const std::int32_t to = old >= 0 && static_cast<std::size_t>(old) < n ? renumbered[static_cast<std::size_t>(old)] : -1;
        mesh.vertex_slot[v] = to;
        stale = stale || to < 0;
    }
    if (stale)
        for (std::size_t s = 0; s < live; ++s)
            for (CdtId v : mesh.tets[s])
                if (mesh.vertex_slot[v] < 0) mesh.vertex_slot[v] = static_cast<std::int32_t>(s);
    mesh.walk_start = live == 0 ? 0 : static_cast<std::size_t>(std::max(renumbered[start], 0));
    CdtScratch& sc = mesh.scratch;
    sc.constraint_bits.clear();
    sc.constraint_generation = 0;
    sc.star_mark.assign(live, 0);
    return renumbered;
}

namespace {

// The slot that holds p strictly inside, found by the visibility walk from `start`; -1 when the
// walk ends on a slot with p on its boundary, or fails. Strictly inside one live slot, p is held
// by no other, so the walk from anywhere and the scan behind it would answer the same.
std::int32_t walk_to_inside(const CdtWorkMesh& mesh, CdtId p, std::int32_t start) {
    const std::size_t max_steps = std::max<std::size_t>(8, 4 * mesh.tets.size());
    std::int32_t cur = start, prev = -1;
    for (std::size_t step = 0; step < max_steps; ++step) {
        if (mesh.dead[static_cast<std::size_t>(cur)]) return -1;
        const auto& nb = mesh.neighbours[static_cast<std::size_t>(cur)];
        int exit = -1;
        bool touching = false;
        for (int k = 0; k < 4; ++k) {
            // Just crossed: p is strictly on this side of that face.
            if (prev >= 0 && nb[static_cast<std::size_t>(k)] == prev) continue;
            const int side = sign_of(face_side(mesh, cur, k, p));
            if (side == -kInnerSide[k]) {
                exit = k;
                break;
            }
            touching = touching || side == 0;
        }
        if (exit < 0) return touching ? -1 : cur;
        const std::int32_t next = nb[static_cast<std::size_t>(exit)];
        if (next < 0) return -1;
        prev = cur;
        cur = next;
    }
    return -1;
}

// The latest inserted point in each cell of a few nested grids over the points to insert, the
// finest with about two points a cell: a start for the walk close to any new point, even in
// regions where the insertion order jumps about.
struct NearbyPoints {
    Point3 lo{};
    double inv_cell = 0;
    int levels = 0;
    std::array<std::uint32_t, 3> dims{};  // of the finest grid
    std::vector<std::size_t> offset;      // of each level's cells in `latest`
    std::vector<std::uint32_t> latest;    // point id + 1; 0 while empty
};

NearbyPoints nearby_points(std::span<const Point3> points, std::span<const CdtId> order) {
    NearbyPoints g;
    Point3 hi{};
    bool any = false;
    for (CdtId id : order) {
        const Point3& q = points[id];
        if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
        for (int i = 0; i < 3; ++i) {
            g.lo[i] = any ? std::min(g.lo[i], q[i]) : q[i];
            hi[i] = any ? std::max(hi[i], q[i]) : q[i];
        }
        any = true;
    }
    if (!any || order.size() < 64) return g;
    const double extent = std::max({hi[0] - g.lo[0], hi[1] - g.lo[1], hi[2] - g.lo[2]});
    if (!(extent > 0) || !std::isfinite(extent)) return g;
    const double per_axis = std::clamp(std::cbrt(static_cast<double>(order.size()) / 2), 1.0, 1024.0);
    g.inv_cell = per_axis / extent;
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i)
        g.dims[i] = static_cast<std::uint32_t>(std::clamp((hi[i] - g.lo[i]) * g.inv_cell, 0.0, per_axis - 1)) + 1;
    for (std::uint32_t shift = 0;; ++shift) {
        g.offset.push_back(total);
        total += static_cast<std::size_t>(((g.dims[0] - 1) >> shift) + 1) * (((g.dims[1] - 1) >> shift) + 1) *
                 (((g.dims[2] - 1) >> shift) + 1);
        ++g.levels;
        if (((g.dims[0] - 1) >> shift) == 0 && ((g.dims[1] - 1) >> shift) == 0 && ((g.dims[2] - 1) >> shift) == 0) break;
    }
    g.latest.assign(total, 0);
    return g;
}

// Calls at(level, cell index) for each level, finest first, until it returns true.
template <class At>
void visit_cells(const NearbyPoints& g, const Point3& q, At&& at) {
    if (g.levels == 0) return;
    std::array<std::uint32_t, 3> c{};
    for (int i = 0; i < 3; ++i) {
        const double x = (q[i] - g.lo[i]) * g.inv_cell;
        if (!(x >= 0)) c[i] = 0;  // also NaN
        else c[i] = static_cast<std::uint32_t>(std::min(x, static_cast<double>(g.dims[i] - 1)));
    }
    for (int l = 0; l < g.levels; ++l) {
        const std::uint32_t nx = ((g.dims[0] - 1) >> l) + 1, ny = ((g.dims[1] - 1) >> l) + 1;
        const std::size_t index =
            g.offset[static_cast<std::size_t>(l)] + (c[0] >> l) + nx * (static_cast<std::size_t>(c[1] >> l) + ny * (c[2] >> l));
        if (at(index)) return;
    }
}

// A live slot with a recently inserted point near q as a corner, or -1.
std::int32_t slot_near(const CdtWorkMesh& mesh, const NearbyPoints& g, const Point3& q) {
    std::int32_t found = -1;
    visit_cells(g, q, [&](std::size_t index) {
        const std::uint32_t v = g.latest[index];
        if (v == 0) return false;
        const CdtId id = v - 1;
        if (!is_vertex(mesh, id)) return false;
        const std::int32_t s = mesh.vertex_slot[id];
        if (s < 0 || static_cast<std::size_t>(s) >= mesh.tets.size() || mesh.dead[static_cast<std::size_t>(s)]) return false;
        found = s;
        return true;
    });
    return found;
}

void note_inserted(NearbyPoints& g, const Point3& q, CdtId id) {
    visit_cells(g, q, [&](std::size_t index) {
        g.latest[index] = static_cast<std::uint32_t>(id + 1);
        return false;
    });
}

// insert_vertex, with the walk first tried from `near` (a live slot, or -1 for none).
std::expected<void, std::string> insert_vertex_from(CdtWorkMesh& mesh, CdtId p, std::int32_t near) {
    ensure_point_index(mesh);
    if (is_vertex(mesh, p)) return {};
    std::int32_t seed = near >= 0 ? walk_to_inside(mesh, p, near) : -1;
    if (seed >= 0) {
        mesh.walk_start = static_cast<std::size_t>(seed);
    } else {
        auto slot = locate_point(mesh, p);
        if (!slot) return std::unexpected(slot.error());
        seed = *slot;
    }
    if (insert_by_spheres(mesh, p, seed, true)) return {};
    return insert_in_cavity(mesh, p, std::span(&seed, 1), no_constraints());
}

}  // namespace

namespace {

// compact_slots for the slots from `first` on: those before it keep their numbers, so that the
// cost is that of the tail and of the links into it. Marks of other slots that moved into a
// place are older than any stamp to come, so they stay. False, with nothing changed, when a
// vertex's recorded slot in the tail has died; the full compaction then finds it another.
bool compact_tail(CdtWorkMesh& mesh, std::size_t first) {
    const std::size_t n = mesh.tets.size();
    if (first >= n) return true;
    CdtScratch& sc = mesh.scratch;
    std::vector<std::int32_t>& moved = sc.moved;
    moved.resize(n - first);
    // A Delaunay insertion loses no vertex (the circumcentres about a vertex surround it, so no
    // new point lies strictly inside all the circumspheres through it) and gives every vertex
    // of its cavity a new slot, which becomes the vertex's recorded one: no record goes stale.
    const bool fresh_records = mesh.delaunay;
    std::size_t live = first;
    for (std::size_t s = first; s < n; ++s) {
        if (mesh.dead[s]) {
            moved[s - first] = -1;
            if (!fresh_records)
                for (CdtVertex v : mesh.tets[s])
                    if (mesh.vertex_slot[v] == static_cast<std::int32_t>(s) && mesh.live_incidence[v] > 0) return false;
        } else {
            moved[s - first] = static_cast<std::int32_t>(live++);
        }
    }
    if (live == n) return true;
    const auto tail = static_cast<std::int32_t>(first);
    auto to = [&](std::int32_t x) { return x >= tail ? moved[static_cast<std::size_t>(x - tail)] : x; };

    std::size_t start = std::min(mesh.walk_start, n - 1);
    for (std::size_t i = 0; i < n && mesh.dead[start]; ++i) start = (start + 1) % n;
    // In one pass upwards: slot s moves down to t <= s, and a vertex index entry or a link once
    // renumbered holds a number below every old one still to come, so none is taken for old.
    for (std::size_t s = first; s < n; ++s) {
        const std::int32_t t = moved[s - first];
        if (t < 0) continue;
        const CdtTet corners = mesh.tets[s];
        for (CdtVertex v : corners)
            if (mesh.vertex_slot[v] == static_cast<std::int32_t>(s)) mesh.vertex_slot[v] = t;
        std::array<std::int32_t, 4> nb = mesh.neighbours[s];
        for (std::int32_t& x : nb) {
            if (x >= tail) {
                x = moved[static_cast<std::size_t>(x - tail)];
            } else if (x >= 0) {
                for (std::int32_t& back : mesh.neighbours[static_cast<std::size_t>(x)])
                    if (back == static_cast<std::int32_t>(s)) {
                        back = t;
                        break;
                    }
            }
        }
        mesh.tets[static_cast<std::size_t>(t)] = corners;
        mesh.neighbours[static_cast<std::size_t>(t)] = nb;
    }
    mesh.tets.resize(live);
    mesh.neighbours.resize(live);
    mesh.dead.resize(live);
    std::fill(mesh.dead.begin() + static_cast<std::ptrdiff_t>(first), mesh.dead.end(), 0);
    mesh.visit_mark.resize(live);
    if (sc.star_mark.size() > live) sc.star_mark.resize(live);
    mesh.walk_start = static_cast<std::size_t>(std::max(to(static_cast<std::int32_t>(start)), 0));
    sc.constraint_bits.clear();
    sc.constraint_generation = 0;
    return true;
}

// The slots about recent insertions are kept dense in a window at the end of the list, so that
// the cavities about the next points touch few cache lines: the dead slots of the window are
// dropped whenever they outnumber its live ones by a margin, and once it holds a few thousand
// live slots (a small part of a core's cache) a new window begins after them. Smaller windows
// cost more passes over them, larger ones more cache misses; this size measured best.
constexpr std::size_t kWindowSlots = std::size_t{1} << 12;
constexpr std::size_t kWindowMargin = std::size_t{1} << 13;

std::expected<void, std::string> insert_in_order(CdtWorkMesh& mesh, std::span<const CdtId> order) {
    // Every insertion leaves about four dead slots for each live one it adds; dropping them
    // whenever they outnumber the live ones bounds the dead weight by the live one.
    std::size_t next_check = std::max<std::size_t>(mesh.tets.size(), 1) * 2 + 65536;
    std::size_t window = mesh.tets.size(), window_live = 0;
    // About 6.7 live slots a point in the end, and a window's dead ones: room reserved at once
    // spares the copies of growing lists (pages never written are never taken).
    const std::size_t room = mesh.tets.size() + 8 * order.size() + 2 * kWindowSlots + kWindowMargin;
    mesh.tets.reserve(room);
    mesh.neighbours.reserve(room);
    mesh.dead.reserve(room);
    mesh.visit_mark.reserve(room);
    NearbyPoints near = nearby_points(mesh.points, order);
    for (CdtId p : order) {
        const Point3 q = mesh.points[p];
        if (auto inserted = insert_vertex_from(mesh, p, slot_near(mesh, near, q)); !inserted) return inserted;
        if (is_vertex(mesh, p)) note_inserted(near, q, p);
        if (mesh.tets.size() - window >= 2 * window_live + kWindowMargin) {
            if (compact_tail(mesh, window)) {
                window_live = mesh.tets.size() - window;
                if (window_live >= kWindowSlots) {
                    window = mesh.tets.size();
                    window_live = 0;
                }
            } else {
                next_check = 0;
            }
        }
        if (mesh.tets.size() < next_check) continue;
        const auto live = static_cast<std::size_t>(std::count(mesh.dead.begin(), mesh.dead.end(), 0));
        if (mesh.tets.size() - live >= live || next_check == 0) {
            compact_slots(mesh);
            window = mesh.tets.size();
            window_live = 0;
        }
        next_check = mesh.tets.size() + std::max<std::size_t>(live, 65536);
    }
    return {};
}

// Gives every point the number `to[id]` in the points, the slots' corners and the vertex index.
void renumber_points(CdtWorkMesh& mesh, std::span<const CdtVertex> to) {
    const std::size_t n = to.size();
    std::vector<Point3> points(n);
    std::vector<std::uint32_t> incidence(n);
    std::vector<std::int32_t> slot(n);
    for (std::size_t id = 0; id < n; ++id) {
        points[to[id]] = mesh.points[id];
        incidence[to[id]] = mesh.live_incidence[id];
        slot[to[id]] = mesh.vertex_slot[id];
    }
    mesh.points = std::move(points);
    mesh.live_incidence = std::move(incidence);
    mesh.vertex_slot = std::move(slot);
    for (CdtTet& t : mesh.tets)
        for (CdtVertex& v : t) v = to[v];
}

}  // namespace

std::expected<void, std::string> insert_vertices(CdtWorkMesh& mesh, std::span<const CdtId> order) {
    ensure_point_index(mesh);
    const std::size_t n = mesh.points.size();
    for (CdtId p : order)
        if (p >= n) return insert_in_order(mesh, order);
    // The order's points are numbered in the order of their insertion while it runs (the others
    // before them, in id order), so that the corners of the slots about the point going in lie
    // close together in memory however the ids were given. No decision of the insertion depends
    // on the numbers, only on coordinates, equality of ids and slot order.
    std::vector<CdtVertex> rank(n, 0), id_of;
    std::vector<CdtId> ranked_order;
    id_of.reserve(n);
    ranked_order.reserve(order.size());
    for (CdtId p : order) rank[p] = 1;
    for (CdtId id = 0; id < n; ++id)
        if (!rank[id]) id_of.push_back(static_cast<CdtVertex>(id));
    std::fill(rank.begin(), rank.end(), 0);
    for (CdtVertex id : id_of) rank[id] = 1;
    for (CdtId p : order)
        if (!rank[p]) {
            rank[p] = 1;
            id_of.push_back(static_cast<CdtVertex>(p));
        }
    for (std::size_t r = 0; r < n; ++r) rank[id_of[r]] = static_cast<CdtVertex>(r);
    for (CdtId p : order) ranked_order.push_back(rank[p]);
    renumber_points(mesh, rank);
    rank = {};
    auto inserted = insert_in_order(mesh, ranked_order);
    renumber_points(mesh, id_of);
    return inserted;
}

std::expected<void, std::string> insert_vertex(CdtWorkMesh& mesh, CdtId p) { return insert_vertex_from(mesh, p, -1); }

}  // namespace varnok
