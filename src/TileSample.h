/* -*-c++-*- libyarlomultiresolution, private to the library: which point of a cell a chunk hands up */
#ifndef YARLO_MULTIRESOLUTION_TILE_SAMPLE_H
#define YARLO_MULTIRESOLUTION_TILE_SAMPLE_H 1

#include <osg/Vec3d>

#include <cstdint>
#include <cstring>

namespace yarlo {
namespace multiresolution {

/// A point's rank among those of its cell: the cell hands up the point of
/// lowest rank. A fixed hash of the point's position, so the chosen point
/// lies anywhere in its cell (the coarse levels look like a thinner cloud,
/// not a lattice of cell centres), and the choice is the same on any thread,
/// in any part, whatever the order the points came in.
inline std::uint64_t tileSampleRank(const osg::Vec3d& p)
{
    std::uint64_t h = 0x5851F42D4C957F2Dull;
    for (int a = 0; a < 3; ++a)
    {
        std::uint64_t bits;
        const double v = p[a] + 0.0;  // -0 and +0 are one position
        std::memcpy(&bits, &v, sizeof(bits));
        // splitmix64's finaliser over the running state and each coordinate.
        h ^= bits + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        h ^= h >> 31;
    }
    return h;
}

} // namespace multiresolution
} // namespace yarlo

#endif
