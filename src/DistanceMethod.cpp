/*
 * Answers distance queries by vertex index, keeping results in a triangular table allocated on the
 * first such call. The coordinate overload does the measuring, here as a Euclidean distance.
 * Entries are keyed by index pair alone, so one object must serve one unchanging vertex array.
 */
#include <yarlo/multiresolution/DistanceMethod>

#include "Euclidean.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

using namespace yarlo::multiresolution;

DistanceMethod::DistanceMethod():
    _distanceCache(0),
    _distanceCacheVertexCount(0)
{
}

DistanceMethod::~DistanceMethod()
{
    std::free(_distanceCache);
}

float DistanceMethod::calculate(unsigned int i, unsigned int j, const osg::Vec3Array* vertices)
{
    if (!_distanceCache)
    {
        const std::uint64_t n = vertices ? vertices->size() : 0;
        // n <= 2^32-1, so n(n+1)/2 fits 64 bits; the byte count may not fit size_t.
        const std::uint64_t entries = n * (n + 1) / 2;
        if (entries > std::numeric_limits<std::size_t>::max() / sizeof(float)) throw std::bad_alloc();
        // calloc: pages are committed only when touched, and 0 means "not computed".
        void* table = std::calloc(entries ? static_cast<std::size_t>(entries) : 1, sizeof(float));
        if (!table) throw std::bad_alloc();
        _distanceCache = static_cast<float*>(table);
        _distanceCacheVertexCount = static_cast<unsigned int>(n);
    }

    if (i == j) return 0.0f;
    if (!vertices || i >= vertices->size() || j >= vertices->size()) return std::numeric_limits<float>::quiet_NaN();

    const unsigned int hi = i > j ? i : j;
    const unsigned int lo = i > j ? j : i;
    if (hi >= _distanceCacheVertexCount) return calculate((*vertices)[hi], (*vertices)[lo]);

    // Row hi holds its pairs with smaller indices after hi(hi-1)/2 earlier entries: hi 3, lo 1
    // gives 3 + 1 = 4. Since i and j differ, hi is at least 1.
    float& entry = _distanceCache[static_cast<std::uint64_t>(hi) * (hi - 1) / 2 + lo];
    // A distance of 0 reads as not computed, so coinciding points are measured on each call.
    if (entry > 0.0f) return entry;
    entry = calculate((*vertices)[hi], (*vertices)[lo]);
    return entry;
}

float EuclideanDistanceMethod::calculate(const osg::Vec3f& a, const osg::Vec3f& b)
{
    return detail::euclidean(a, b);
}
