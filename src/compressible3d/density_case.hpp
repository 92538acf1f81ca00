// Entry of the density-based 3D cases (built-in cases, surfaces and uploaded meshes solved
// with the compressible solver).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "service/json.hpp"
#include "service/stream.hpp"

namespace varnok {

// builtin is the job's "builtin" word, empty when it has none.
std::expected<Json, std::string> run_density_case(const Json& job, std::string_view builtin,
                                                  ProgressSink& progress);

}  // namespace varnok
