// A channel mesh small enough for unit tests (a few thousand cells) that still has every block
// of the full one.
#pragma once

#include "incompressible3d/channel_mesh.hpp"

namespace varnok::testing {

inline SchaferParams coarse_schafer_params() {
    SchaferParams p;
    p.nAng = 32;
    p.nRad = 6;
    p.nUp = 8;
    p.nDown = 14;
    p.nBot = 4;
    p.nTop = 4;
    p.nZ = 8;
    return p;
}

}  // namespace varnok::testing
