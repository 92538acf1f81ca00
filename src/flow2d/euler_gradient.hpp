// Green-Gauss cell gradients and slope limiters of the density-based 2D solver.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "flow2d/euler_bc.hpp"
#include "flow2d/mesh.hpp"

namespace varnok {

// Gradient of one cell field. Interior faces take the plain mean of the two cells; a
// far-field, inlet or outlet face takes the ghost value when ghost values are given, every
// other boundary face the owner's value (so a uniform field has zero gradient at walls).
void green_gauss_gradient_2d(const Mesh2d& mesh, std::span<const EulerBcKind> kind,
                             std::span<const double> nx, std::span<const double> ny,
                             std::span<const double> face_area, std::span<const double> phi,
                             std::span<const double> ghost, std::span<double> gx,
                             std::span<double> gy);

// The four primitive variables rho, u, v, p, always in that order.
inline constexpr int kVars = 4;
using CellVars = std::array<std::span<const double>, kVars>;
using CellVarsOut = std::array<std::span<double>, kVars>;

// Per cell and variable, the smallest and largest value over the cell, its face neighbours
// and the ghost values of its far-field, inlet and outlet faces.
struct LimiterBounds {
    std::array<std::vector<double>, kVars> lo;
    std::array<std::vector<double>, kVars> hi;
};

// bounds must hold nCells entries per array.
void build_limiter_bounds(const Mesh2d& mesh, std::span<const EulerBcKind> kind, CellVars state,
                          CellVars ghost, LimiterBounds& bounds);

enum class LimiterKind { Venkatakrishnan, BarthJespersen };

// The data shared by the per-face steps of one limiter pass.
struct LimiterPass {
    const Mesh2d* mesh = nullptr;
    CellVars state;
    CellVars gx;
    CellVars gy;
    const LimiterBounds* bounds = nullptr;
    CellVarsOut psi;
    LimiterKind kind = LimiterKind::Venkatakrishnan;
    std::array<double, kVars> eps2{};  // Venkatakrishnan epsilon squared per variable
};

// Lowers cell c's four factors by the limited change from its centre to the face centre.
void limiter_face_update_2d(std::size_t c, double fx, double fy, const LimiterPass& pass);

// Recomputes all limiter factors from 1, face by face in ascending order.
void limit_gradients_2d(const Mesh2d& mesh, CellVars state, CellVars gx, CellVars gy,
                        const LimiterBounds& bounds, CellVarsOut psi, LimiterKind kind);

}  // namespace varnok
