#include "service/console.hpp"

#include <cstdio>
#include <limits>

#include "incompressible3d/case3d.hpp"
#include "service/dispatch2d.hpp"
#include "service/server.hpp"
#include "service/stream.hpp"

namespace varnok {

namespace {

struct ConsoleProgress final : ProgressSink {
    bool report(std::int32_t iter, double cont, double u, double v,
                std::optional<double> w) override {
        return print_progress(iter, cont, u, v, w);
    }
};

}  // namespace

std::expected<Json, std::string> run_case_cli(const Json& job, bool parallel) {
    if (is_3d_job(job) || has_surface(job)) {
        ConsoleProgress sink;
        return run_case_3d(job, parallel, sink);
    }
    return run_2d_job_cli(job, parallel);
}

std::string progress_text(std::int32_t iter, double cont, double u, double v,
                          std::optional<double> w) {
    std::string line = "iter " + std::to_string(iter);
    line += "  cont " + format_residual(cont);
    line += "  u " + format_residual(u);
    line += "  v " + format_residual(v);
    if (w) line += "  w " + format_residual(*w);
    return line;
}

bool print_progress(std::int32_t iter, double cont, double u, double v, std::optional<double> w) {
    std::string line = progress_text(iter, cont, u, v, w);
    line.push_back('\n');
    // A console that cannot take the line has no way to hear about it; the run goes on.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return true;
}

std::string summary_line(const Json& result) {
    std::uint64_t dimension = 0, cells = 0;
    std::int64_t iters = 0;
    std::string label = "converged";
    bool flag = false;
    double solve_ms = 0;
    if (result.is_object()) {
        if (const Json* d = result.find("dimension"); d && d->is_uint()) dimension = d->as_uint();
        if (const Json* n = result.find("nCells"); n && n->is_uint()) cells = n->as_uint();
        if (const Json* it = result.find("iters")) {
            if (it->is_int()) {
                iters = it->as_int();
            } else if (it->is_uint() &&
                       it->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                iters = static_cast<std::int64_t>(it->as_uint());
            }
        }
        if (const Json* t = result.find("timeComplete"); t && t->is_bool()) {
            label = "timeComplete";
            flag = t->as_bool();
        } else if (const Json* c = result.find("converged"); c && c->is_bool()) {
            flag = c->as_bool();
        }
        if (const Json* ms = result.find("solveMs"); ms && ms->is_number()) solve_ms = ms->as_double();
    }
    return "dimension " + std::to_string(dimension) + "  cells " + std::to_string(cells) +
           "  iters " + std::to_string(iters) + "  " + label + " " + (flag ? "true" : "false") +
           "  solveMs " + format_plain_number(solve_ms);
}

}  // namespace varnok
