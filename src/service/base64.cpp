#include "service/base64.hpp"

namespace varnok {

std::size_t base64_decoded_capacity(std::string_view text) { return text.size() / 4 * 3 + 3; }
std::expected<std::size_t, std::string> base64_decode_into(std::string_view, std::uint8_t*) {
    return std::unexpected("not ready");
}
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view) {
    return std::unexpected("not ready");
}

}  // namespace varnok
