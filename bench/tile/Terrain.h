// The relief of make_terrain's clouds, for benchmarks that walk on it.
#ifndef YARLO_BENCH_TERRAIN_H
#define YARLO_BENCH_TERRAIN_H

#include <cmath>

/// Height of the ground at (x, y), both in [0, 1000] m, without the noise.
inline double terrainHeight(double x, double y)
{
    return 40.0 * std::sin(x / 130.0) * std::cos(y / 170.0) + 15.0 * std::sin((x + 2 * y) / 45.0);
}

#endif
