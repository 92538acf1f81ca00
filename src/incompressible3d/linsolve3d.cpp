#include "incompressible3d/linsolve3d.hpp"

namespace varnok {}  // namespace varnok
