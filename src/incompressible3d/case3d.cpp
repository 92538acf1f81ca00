#include "incompressible3d/case3d.hpp"

namespace varnok {

std::expected<Json, std::string> run_case_3d(const Json&, bool, ProgressSink&) {
    return std::unexpected(std::string("3D jobs are not built yet"));
}

}  // namespace varnok
