// Exact geometric predicates. Every geometric decision of the meshing code goes through these;
// constructions (centres, lengths, areas) and quality measures stay in plain doubles.
#pragma once

#include <algorithm>
#include <cmath>

#include "incompressible3d/mesh/mesh3d.hpp"

namespace varnok {

using Point3 = Vec3;

// The exact sign (-1, 0 or 1) of det[a - d; b - d; c - d]: positive when d lies below the
// plane through a, b, c, that is on the side from which a, b, c appear clockwise. A point
// with a coordinate that is not finite has no side: the result is then 0.
int orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

// The exact sign of the insphere determinant: positive when e lies inside the sphere through
// a, b, c, d with orient3d(a, b, c, d) > 0 (the sign flips with that orientation), zero when
// the five points are cospherical or any coordinate is not finite.
int insphere(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d, const Vec3& e);

// -1, 0 or +1.
inline int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

namespace predicates_detail {

// Forward error bounds of the two determinants as evaluated below. The published bounds relative
// to the permanent (the same expression over absolute values) are (7 + 56e)e and (16 + 224e)e for
// e = 2^-53; the permanents are bounded here by 6 mx my mz and 6 mx my mz times the sum of the
// lifts (mx the largest |difference| along x, and so on), and the factors rounded up with margin.
// Where products may have underflowed or overflowed the bound is not trusted and the exact
// predicate decides.
inline constexpr double kOrientBound = 5.0e-15;
inline constexpr double kInsphereBound = 1.2e-14;
inline constexpr double kTinyBound = 1.0e-280;
inline constexpr double kHugeBound = 1.0e280;

// The exact sign, when the filter cannot tell it, with the double value `det` kept if its sign
// agrees (else the smallest value of that sign); 0 when a coordinate is not finite.
double orient3d_exact(const Point3& a, const Point3& b, const Point3& c, const Point3& d, double det);
double insphere_exact(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e, double det);

}  // namespace predicates_detail

// The determinants themselves, for the quality measures that need their size: the sign is that of
// orient3d (zero only for exactly coplanar points), the magnitude the double-precision
// determinant whenever its sign is certain, else a tiny value of the exact sign. orient3d_det is
// minus six times the signed volume of abcd.
inline double orient3d_det(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
    using namespace predicates_detail;
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
    // Every product of the permanent is at most mx * my, times at most mz.
    const double mx = std::max({std::fabs(adx), std::fabs(bdx), std::fabs(cdx)});
    const double my = std::max({std::fabs(ady), std::fabs(bdy), std::fabs(cdy)});
    const double mz = std::max({std::fabs(adz), std::fabs(bdz), std::fabs(cdz)});
    const double bound = kOrientBound * (mx * my * mz);
    if (bound > kTinyBound && bound < kHugeBound && std::fabs(det) > bound) return det;
    return orient3d_exact(a, b, c, d, det);
}

inline double insphere_det(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
    using namespace predicates_detail;
    const double aex = a[0] - e[0], bex = b[0] - e[0], cex = c[0] - e[0], dex = d[0] - e[0];
    const double aey = a[1] - e[1], bey = b[1] - e[1], cey = c[1] - e[1], dey = d[1] - e[1];
    const double aez = a[2] - e[2], bez = b[2] - e[2], cez = c[2] - e[2], dez = d[2] - e[2];
    const double aexbey = aex * bey, bexaey = bex * aey;
    const double bexcey = bex * cey, cexbey = cex * bey;
    const double cexdey = cex * dey, dexcey = dex * cey;
    const double dexaey = dex * aey, aexdey = aex * dey;
    const double aexcey = aex * cey, cexaey = cex * aey;
    const double bexdey = bex * dey, dexbey = dex * bey;
    const double ab = aexbey - bexaey, bc = bexcey - cexbey, cd = cexdey - dexcey;
    const double da = dexaey - aexdey, ac = aexcey - cexaey, bd = bexdey - dexbey;
    const double abc = aez * bc - bez * ac + cez * ab;
    const double bcd = bez * cd - cez * bd + dez * bc;
    const double cda = cez * da + dez * ac + aez * cd;
    const double dab = dez * ab + aez * bd + bez * da;
    const double alift = aex * aex + aey * aey + aez * aez;
    const double blift = bex * bex + bey * bey + bez * bez;
    const double clift = cex * cex + cey * cey + cez * cez;
    const double dlift = dex * dex + dey * dey + dez * dez;
    const double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);

    // Each 3x3 minor is at most 6 mx my mz in absolute value, and the lifts are summed as they are.
    // First a coarser bound that costs three operations: every |difference| is at most the root
    // of its point's lift, so mx my mz is at most lifts^(3/2); the few ulps of rounding in it stay
    // inside the bound's margin. Only when it cannot tell does the finer bound below decide.
    const double lifts = (alift + blift + clift + dlift);
    const double coarse = kInsphereBound * (lifts * (lifts * std::sqrt(lifts)));
    if (coarse > kTinyBound && coarse < kHugeBound && std::fabs(det) > coarse) return det;
    const double mx = std::max({std::fabs(aex), std::fabs(bex), std::fabs(cex), std::fabs(dex)});
    const double my = std::max({std::fabs(aey), std::fabs(bey), std::fabs(cey), std::fabs(dey)});
    const double mz = std::max({std::fabs(aez), std::fabs(bez), std::fabs(cez), std::fabs(dez)});
    const double bound = kInsphereBound * (lifts * (mx * my * mz));
    if (bound > kTinyBound && bound < kHugeBound && std::fabs(det) > bound) return det;
    return insphere_exact(a, b, c, d, e, det);
}

}  // namespace varnok
