// Small fixtures shared by the kernel tests of the 3D solver.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "incompressible3d/mesh/mesh3d.hpp"

namespace varnok::testing {

// A small pipe: tetrahedra and prisms, so every interior face has a non-orthogonal part, and
// every boundary kind (some walls turned into symmetry faces).
inline Mesh3d skewed_mesh() {
    PipeParams params;
    params.radius = 0.5;
    params.length = 1.0;
    params.nCirc = 8;
    params.nAxial = 3;
    params.nCoreRings = 1;
    params.nWall = 2;
    auto mesh = pipe_mesh(params);
    EXPECT_TRUE(mesh.has_value());
    std::uint64_t walls = 0;
    for (std::uint64_t f = 0; f < mesh->n_faces; ++f) {
        if (mesh->face_kind[f] == FaceKind::wall && walls++ % 3 == 0) mesh->face_kind[f] = FaceKind::symmetry;
    }
    return std::move(*mesh);
}

// Deterministic values of both signs without exact ties.
inline double wobble(std::uint64_t i, double scale) { return scale * std::sin(0.7 * static_cast<double>(i) + scale); }

}  // namespace varnok::testing
