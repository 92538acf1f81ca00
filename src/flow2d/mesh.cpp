#include "flow2d/mesh.hpp"

namespace varnok {

std::expected<Mesh2d, std::string> mesh_from_json(const Json&) { return std::unexpected("not ready"); }
std::expected<const Json*, std::string> mesh_key(const Json&, std::string_view key) {
    return std::unexpected("mesh." + std::string(key));
}
std::expected<std::vector<std::uint8_t>, std::string> decode_typed_array(const Json&, std::string_view) {
    return std::unexpected("not ready");
}
std::expected<std::vector<double>, std::string> decode_float64_array(const Json&) { return std::unexpected("not ready"); }
std::expected<std::vector<std::int32_t>, std::string> decode_int32_array(const Json&) { return std::unexpected("not ready"); }
std::vector<double> collect_float64_le(std::span<const std::uint8_t>) { return {}; }
std::vector<std::int32_t> collect_int32_le(std::span<const std::uint8_t>) { return {}; }
std::expected<void, std::string> check_four_neighbours(const Mesh2d&) { return {}; }

}  // namespace varnok
