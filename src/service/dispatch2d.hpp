// The 2D road of a job: mesh and options, one of the two 2D solvers, and the result.
#pragma once

#include <expected>
#include <string>

#include "service/json.hpp"
#include "service/stream.hpp"

namespace varnok {

// HTTP form: sends progress and the closing event on conn. Fails only with "client closed"
// when the result could not be sent.
std::expected<void, std::string> run_2d_job(const Json& job, bool parallel, Connection conn);

// Console form: progress lines on standard error; returns the console 2D result document.
std::expected<Json, std::string> run_2d_job_cli(const Json& job, bool parallel);

}  // namespace varnok
