// Cell-to-face lists and the weighted least-squares cell gradients of the 3D solvers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "incompressible3d/mesh/mesh3d.hpp"

namespace varnok {

// Faces of each cell in ascending id: an interior face in both its cells' rows, a boundary
// face in its owner's row only.
struct CellFaces {
    std::vector<std::uint64_t> offsets;  // n_cells + 1
    std::vector<std::uint64_t> faces;
};

CellFaces cell_faces(const Mesh3d& mesh);

// Gradient arguments: cell values (>= n_cells), per-face flags (non-zero: the boundary face
// carries a prescribed value; shared by all fields), face values (>= n_faces; empty: every
// prescribed value is 0), output
// (n_cells triples). Boundary faces without a value hold the normal gradient at zero.
// With `parallel` and 8192 cells or more the cell loop goes to the worker pool; lsq_gradient and
// lsq_gradient3 also need 2048 cells for every thread of the pool.
void lsq_gradient(const Mesh3d& mesh, std::span<const double> values,
                  std::span<const std::uint8_t> face_has_value, std::span<const double> face_values,
                  std::span<Vec3> grad, const CellFaces& cf, bool parallel);
void lsq_gradient3(const Mesh3d& mesh, const std::array<std::span<const double>, 3>& values,
                   std::span<const std::uint8_t> face_has_value,
                   const std::array<std::span<const double>, 3>& face_values,
                   const std::array<std::span<Vec3>, 3>& grads, const CellFaces& cf, bool parallel);
void lsq_gradient5(const Mesh3d& mesh, const std::array<std::span<const double>, 5>& values,
                   std::span<const std::uint8_t> face_has_value,
                   const std::array<std::span<const double>, 5>& face_values,
                   const std::array<std::span<Vec3>, 5>& grads, const CellFaces& cf, bool parallel);

// lsq_gradient of the cells [first, end) on the caller's thread, cell first + i into grad[i],
// for a caller that uses each gradient at once instead of keeping them all.
void lsq_gradient_cells(const Mesh3d& mesh, std::span<const double> values,
                        std::span<const std::uint8_t> face_has_value, std::span<const double> face_values,
                        std::span<Vec3> grad, const CellFaces& cf, std::uint64_t first, std::uint64_t end);

// lsq_gradient3 of `values` and lsq_gradient of `second`, each field group with face flags of
// its own, in one pass over the faces of the cells [first, end) on the caller's thread, into
// the full-length outputs: the same bits as the two calls, for a caller that works more on
// each range while its gradients are in cache.
void lsq_gradient3_and_1_cells(const Mesh3d& mesh, const std::array<std::span<const double>, 3>& values,
                               std::span<const std::uint8_t> face_has_value,
                               const std::array<std::span<const double>, 3>& face_values,
                               const std::array<std::span<Vec3>, 3>& grads, std::span<const double> second,
                               std::span<const std::uint8_t> second_has_value,
                               std::span<const double> second_face_values, std::span<Vec3> second_grad,
                               const CellFaces& cf, std::uint64_t first, std::uint64_t end);

// The five-field fit of cells [first, end) on the caller's thread, with the fields of a cell
// held together (values and face values five per entry) and the five gradients of a cell
// written together; the same sums in the same order, so the same bits, as lsq_gradient5. An
// empty face_has_value means that no boundary face carries a value (face_values is not read).
// The caller picks the cell ranges, so that it can run more work on each range while its
// gradients are still in cache.
void lsq_gradient5_packed(const Mesh3d& mesh, std::span<const std::array<double, 5>> values,
                          std::span<const std::uint8_t> face_has_value,
                          std::span<const std::array<double, 5>> face_values,
                          std::span<std::array<Vec3, 5>> grads, const CellFaces& cf, std::uint64_t first,
                          std::uint64_t end);

// Symmetric matrix sums in the order xx, xy, xz, yy, yz, zz. Gaussian elimination with partial
// pivoting; any pivot below 1e-30 gives zero for every right side.
using SymSums = std::array<double, 6>;
Vec3 solve_normal_3x3(const SymSums& a, const Vec3& b);
std::array<Vec3, 3> solve_normal_3x3_rhs3(const SymSums& a, const std::array<Vec3, 3>& b);
std::array<Vec3, 5> solve_normal_3x3_rhs5(const SymSums& a, const std::array<Vec3, 5>& b);

// Loop bodies of the pooled gradients: every argument of one call gathered in one context.
template <std::size_t N>
struct LsqGradientContext {
    const Mesh3d* mesh = nullptr;
    std::array<std::span<const double>, N> values;
    std::span<const std::uint8_t> face_has_value;
    std::array<std::span<const double>, N> face_values;
    std::array<std::span<Vec3>, N> grads;
    const CellFaces* cf = nullptr;
};


}  // namespace varnok
