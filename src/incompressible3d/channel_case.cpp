#include "incompressible3d/channel_case.hpp"

namespace varnok {

std::expected<Json, std::string> run_benchmark_3d(const Json&, bool, ProgressSink&, bool) {
    return std::unexpected(std::string("the channel benchmarks are not built yet"));
}

}  // namespace varnok
