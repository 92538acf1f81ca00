#include "incompressible3d/surface.hpp"

namespace varnok {}  // namespace varnok
