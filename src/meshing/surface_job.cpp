#include "meshing/surface_job.hpp"

namespace varnok {

std::expected<SurfaceMeshJob, std::string> surface_mesh_request(const Json&) {
    return std::unexpected(std::string("surface meshing is not built yet"));
}

Json surface_mesh_result(const SurfaceMeshJob&) { return Json::object(); }

}  // namespace varnok
