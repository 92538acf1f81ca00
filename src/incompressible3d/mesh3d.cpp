#include "incompressible3d/mesh3d.hpp"

namespace varnok {}  // namespace varnok
