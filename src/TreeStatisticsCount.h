/* -*-c++-*- libyarlomultiresolution, private to the library: a tree's statistics counted one cluster at a time */
// Counting a tree's statistics one cluster at a time, for the passes that
// already visit every cluster (the builders' last walk, the readers); a tree
// no pass counted is walked by computeTreeStatistics().
#ifndef YARLO_MULTIRESOLUTION_TREE_STATISTICS_COUNT_H
#define YARLO_MULTIRESOLUTION_TREE_STATISTICS_COUNT_H 1

#include <yarlo/multiresolution/TreeStatistics>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace yarlo {
namespace multiresolution {

class Cluster;

namespace detail {

inline unsigned int decimalDigits(std::uint64_t n)
{
    unsigned int d = 1;
    while (n >= 10) { n /= 10; ++d; }
    return d;
}

/// Adds one cluster, met for the first time at `depth` (edges from the
/// root), to `stats`: its counts and the bytes of its block in the text the
/// writer makes (header, "num_cluster" when it has children, its index
/// block), and the indentation the indented form gives those lines.
inline void countCluster(TreeStatistics& stats, std::size_t numChildren, const unsigned int* indices,
                         std::size_t numIndices, unsigned int depth)
{
    static const std::uint64_t kBlock =
        std::strlen("yarlo::multiresolution::Cluster {\n") + std::strlen("}\n");
    ++stats.clusters;
    stats.indices += numIndices;
    std::uint64_t bytes = kBlock;
    std::uint64_t fields = 0;
    if (numChildren)
    {
        bytes += std::strlen("num_cluster \n") + decimalDigits(numChildren);
        fields += 1;
    }
    if (numIndices)
    {
        bytes += std::strlen("IndexDataList  {\n") + decimalDigits(numIndices) + std::strlen("}\n");
        fields += 2;
        for (std::size_t i = 0; i < numIndices; ++i) bytes += decimalDigits(indices[i]) + 1;
    }
    const std::uint64_t outer = 2;
    const std::uint64_t items = numIndices;
    stats.clusterTextBytes += bytes;
    stats.clusterTextIndent += 2ull * depth * (outer + fields + items) + 2ull * fields + 4ull * items;
    if (numChildren == 0)
    {
        ++stats.leaves;
        stats.leafDepthSum += depth;
        if (depth > stats.maxDepth) stats.maxDepth = depth;
        if (numIndices > 1)
        {
            ++stats.sharedPositions;
            stats.sharedPoints += numIndices;
        }
    }
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
