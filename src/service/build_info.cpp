#include "service/build_info.hpp"

namespace varnok {

const std::string_view CORE_HASH = VARNOK_CORE_HASH;
const std::string_view WEB_APP_ORIGIN = VARNOK_WEB_APP_ORIGIN;
const std::string_view ENGINE_TAG = VARNOK_ENGINE;

}  // namespace varnok
