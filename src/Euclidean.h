/* -*-c++-*- libyarlomultiresolution, private to the library: the one definition of the straight-line distance */
#ifndef YARLO_MULTIRESOLUTION_EUCLIDEAN_H
#define YARLO_MULTIRESOLUTION_EUCLIDEAN_H 1

#include <osg/Vec3f>

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace yarlo {
namespace multiresolution {
namespace detail {

// The one definition of the straight-line distance. EuclideanDistanceMethod
// calls it, and the builders' inline paths use it (or its four-lane form), so
// their distances are bit-identical to the measure's. The library is compiled
// with -ffp-contract=off: no multiply-add may fuse and round differently.

/// (dx*dx + dy*dy) + dz*dz in single precision, the square before the root.
inline float squaredEuclidean(float ax, float ay, float az, float bx, float by, float bz)
{
    const float dx = ax - bx;
    const float dy = ay - by;
    const float dz = az - bz;
    return (dx * dx + dy * dy) + dz * dz;
}

inline float euclidean(const osg::Vec3f& a, const osg::Vec3f& b)
{
    return std::sqrt(squaredEuclidean(a.x(), a.y(), a.z(), b.x(), b.y(), b.z()));
}

#if defined(__SSE2__)
/// squaredEuclidean on four lanes at once, each lane rounding as the scalar form does.
inline __m128 squaredEuclidean4(__m128 ax, __m128 ay, __m128 az, __m128 bx, __m128 by, __m128 bz)
{
    const __m128 dx = _mm_sub_ps(ax, bx);
    const __m128 dy = _mm_sub_ps(ay, by);
    const __m128 dz = _mm_sub_ps(az, bz);
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
}
#endif

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
