// Volume meshes uploaded with a job ("nodes", "cells", "boundaries").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "incompressible3d/mesh3d.hpp"
#include "service/json.hpp"

namespace varnok {

struct UploadedMesh {
    Mesh3d mesh;
    std::vector<std::optional<double>> wallTemperature;  // one per face
};

// mesh_object is the job itself when it has a top-level "nodes", else its "mesh" value.
std::expected<UploadedMesh, std::string> read_volume_mesh(const Json& mesh_object);

}  // namespace varnok
