/* -*-c++-*- libyarlomultiresolution, private to the library: what the writers and readers check of a tree, and say when they refuse it */
#ifndef YARLO_MULTIRESOLUTION_TREE_CHECKS_H
#define YARLO_MULTIRESOLUTION_TREE_CHECKS_H 1

#include <osg/Array>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// What every writer says of a tree it refuses for a cycle.
const char* const CYCLE_TEXT = "Cluster tree contains a cycle: a cluster is its own descendant";

/// What the writers and readers say of an index beyond the `count` vertices.
inline std::string indexOutOfRangeText(unsigned int index, size_t count)
{
    std::string text = "Vertex index " + std::to_string(index) + " is out of range: the tree has ";
    return text + (count == 0 ? std::string("no vertices") : std::to_string(count) + " vertices");
}

/// The number of the first of `count` vertices with a NaN or infinite
/// coordinate, `count` when there is none. The readers refuse such a vertex
/// as the point readers refuse such a point, so the writers refuse to store one.
inline size_t firstNonFiniteVertex(const osg::Vec3f* vertices, size_t count)
{
    // All exponent bits set: an infinity or a NaN. One pass without a branch
    // per coordinate; the culprit is looked for only when there is one.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(vertices);
    const size_t words = 3 * count;
    std::uint32_t any = 0;
    for (size_t i = 0; i < words; ++i)
    {
        std::uint32_t w;
        std::memcpy(&w, bytes + 4 * i, 4);
        any |= std::uint32_t((w & 0x7f800000u) == 0x7f800000u);
    }
    if (!any) return count;
    for (size_t i = 0; i < words; ++i)
    {
        std::uint32_t w;
        std::memcpy(&w, bytes + 4 * i, 4);
        if ((w & 0x7f800000u) == 0x7f800000u) return i / 3;
    }
    return count;
}

inline size_t firstNonFiniteVertex(const osg::Vec3Array* vertices)
{
    if (!vertices || vertices->empty()) return 0;
    return firstNonFiniteVertex(&vertices->front(), vertices->size());
}

/// "Vertex N has a coordinate that is not a finite number".
inline std::string nonFiniteVertexText(size_t vertex)
{
    return "Vertex " + std::to_string(vertex) + " has a coordinate that is not a finite number";
}

/// nonFiniteVertexText() of the first such vertex of `vertices` (may be
/// null), or an empty string.
inline std::string nonFiniteVertex(const osg::Vec3Array* vertices)
{
    const size_t count = vertices ? vertices->size() : 0;
    const size_t first = firstNonFiniteVertex(vertices);
    return first < count ? nonFiniteVertexText(first) : std::string();
}

/// What both text readers say of a vertex block's field `field` at `line`
/// whose number is not finite.
inline std::string nonFiniteCoordinateText(const std::string& field, unsigned long long line)
{
    return "Cluster text, line " + std::to_string(line) + ": coordinate '" + field + "' is not a finite number";
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
