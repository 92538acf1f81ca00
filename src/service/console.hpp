// The console case runner: one job from a file or standard input, progress on standard
// error, the result document back to the entry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "service/json.hpp"

namespace varnok {

// Runs one job without gate, command or job counters: 3D jobs through the 3D entry, 2D jobs
// through the console 2D road. The error text is the job's own message.
std::expected<Json, std::string> run_case_cli(const Json& job, bool parallel);

// One console progress line on standard error; always asks the run to go on.
bool print_progress(std::int32_t iter, double cont, double u, double v, std::optional<double> w);
// The same line without its line feed.
std::string progress_text(std::int32_t iter, double cont, double u, double v,
                          std::optional<double> w);

// "dimension {}  cells {}  iters {}  {} {}  solveMs {}" for a result document.
std::string summary_line(const Json& result);

}  // namespace varnok
