#include "incompressible3d/uploaded_mesh.hpp"

namespace varnok {

std::expected<UploadedMesh, std::string> read_volume_mesh(const Json&) {
    return std::unexpected(std::string("uploaded volume meshes are not built yet"));
}

}  // namespace varnok
