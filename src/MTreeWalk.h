/* -*-c++-*- libyarlomultiresolution, private to the library: the M-tree insertion walk over a compact copy of the tree */
#ifndef YARLO_MULTIRESOLUTION_MTREE_WALK_H
#define YARLO_MULTIRESOLUTION_MTREE_WALK_H 1

#include "BuildFrame.h"

#include <cstdint>
#include <vector>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// True when the compact walk can index a tree over this many vertices.
bool mtreeWalkFits(std::uint32_t numVertices);

/// In the tree's links: a leaf's slot holds this bit and its vertex, any
/// other slot its children's first slot (the second follows it). Slot 0 is
/// the root.
const std::uint32_t MTREE_LEAF = 0x80000000u;

/// The M-tree insertion of every vertex of `vertices` (at least three, and
/// mtreeWalkFits), as buildMTreeByWalk() makes it, kept as the links of its
/// slots instead of clusters. Advances `progress` by vertex.
void buildMTreeLinks(const osg::Vec3Array& vertices, DistanceMethod& method, BuildProgress& progress,
                     std::vector<std::uint32_t>& links);

/// The M-tree insertion of every vertex of the root's array (at least three,
/// and mtreeWalkFits) under `root`, childless and set up with the builder's
/// array and count: the tree the walk over the clusters (InsertVisitor) gives,
/// measured in the same order with the same calls. Advances `progress` by
/// vertex; the caller finishes it. `stats` gets the counts of the whole tree,
/// taken as its clusters are made.
void buildMTreeByWalk(Cluster& root, DistanceMethod& method, BuildProgress& progress, TreeStatistics& stats);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
