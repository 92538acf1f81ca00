#include "service/dispatch2d.hpp"

namespace varnok {

std::expected<void, std::string> run_2d_job(const Json&, bool, Connection conn) {
    send_chunk(conn, error_line("2D jobs are not built yet"));
    return {};
}

std::expected<Json, std::string> run_2d_job_cli(const Json&, bool) {
    return std::unexpected(std::string("2D jobs are not built yet"));
}

}  // namespace varnok
