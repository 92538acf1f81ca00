// The channel benchmarks "3d-1z" (circular cylinder) and "3d-1q" (square cylinder).
#pragma once

#include <expected>
#include <string>

#include "service/json.hpp"
#include "service/stream.hpp"

namespace varnok {

std::expected<Json, std::string> run_benchmark_3d(const Json& job, bool parallel,
                                                  ProgressSink& progress, bool cylinder);

}  // namespace varnok
