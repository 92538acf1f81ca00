// Entry of every 3D job: routes it to its case and returns the case's JSON result.
#pragma once

#include <expected>
#include <string>

#include "service/json.hpp"
#include "service/stream.hpp"

namespace varnok {

// Runs one 3D job on the calling thread. The error text is exactly "cancelled" when the
// sink answered false or the job was superseded at one of the run's polls.
std::expected<Json, std::string> run_case_3d(const Json& job, bool parallel, ProgressSink& sink);

}  // namespace varnok
