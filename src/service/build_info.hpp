// Values fixed when the program is built (see the cache variables of the top-level CMake file).
#pragma once

#include <string_view>

namespace varnok {

// 64 lower-case hexadecimal characters that identify the solver core; jobs must carry it.
extern const std::string_view CORE_HASH;
// The web application's own https origin: the one non-loopback origin served.
extern const std::string_view WEB_APP_ORIGIN;
// Engine tag of the info reply.
extern const std::string_view ENGINE_TAG;
// Program version, reported at start-up and in the info reply.
inline constexpr std::string_view VERSION = "1.7.0";

}  // namespace varnok
