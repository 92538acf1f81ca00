#include "incompressible3d/gradients.hpp"

namespace varnok {}  // namespace varnok
