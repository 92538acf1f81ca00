#include "service/records.hpp"

namespace varnok {

std::expected<Opt, std::string> deserialize_opt(const Json&) { return std::unexpected("not ready"); }
std::expected<Bc, std::string> deserialize_bc(const Json&) { return std::unexpected("not ready"); }
std::expected<Opt, std::string> opt_from_map(const JsonMembers&) { return std::unexpected("not ready"); }
std::expected<Bc, std::string> bc_from_map(const JsonMembers&) { return std::unexpected("not ready"); }
std::expected<Opt, std::string> opt_from_seq(const JsonArray&) { return std::unexpected("not ready"); }
std::expected<Bc, std::string> bc_from_seq(const JsonArray&) { return std::unexpected("not ready"); }
std::optional<std::size_t> opt_field_id(std::string_view) { return std::nullopt; }
std::optional<std::size_t> bc_field_id(std::string_view) { return std::nullopt; }
std::expected<std::vector<Bc>, std::string> bc_list_from_seq(const JsonArray&) { return std::unexpected("not ready"); }
std::expected<Gas, std::string> deserialize_gas(const Json&) { return std::unexpected("not ready"); }
std::expected<std::vector<Gas>, std::string> deserialize_gas_list(const Json&) { return std::unexpected("not ready"); }
std::expected<Sutherland, std::string> deserialize_sutherland(const Json&) { return std::unexpected("not ready"); }
std::expected<Gas, std::string> gas_from_map(const JsonMembers&) { return std::unexpected("not ready"); }
std::expected<Gas, std::string> gas_from_seq(const JsonArray&) { return std::unexpected("not ready"); }
std::expected<Sutherland, std::string> sutherland_from_map(const JsonMembers&) { return std::unexpected("not ready"); }
std::expected<Sutherland, std::string> sutherland_from_seq(const JsonArray&) { return std::unexpected("not ready"); }
std::optional<std::size_t> gas_field_id(std::string_view) { return std::nullopt; }
std::expected<std::size_t, std::string> sutherland_field_id(std::string_view) { return std::unexpected("not ready"); }
std::string describe_json_value(const Json&) { return {}; }

}  // namespace varnok
