#ifndef YARLO_MULTIRESOLUTION_MTREEWALK_H
#define YARLO_MULTIRESOLUTION_MTREEWALK_H 1

#include "BuildFrame.h"

#include <cstdint>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// True when the compact walk can index a tree over this many vertices.
bool mtreeWalkFits(std::uint32_t numVertices);

/// The M-tree insertion of every vertex of the root's array (at least three,
/// and mtreeWalkFits) under `root`, childless and set up with the builder's
/// array and count: the tree the walk over the clusters (InsertVisitor) gives,
/// measured in the same order with the same calls. Advances `progress` by
/// vertex; the caller finishes it.
void buildMTreeByWalk(Cluster& root, DistanceMethod& method, BuildProgress& progress);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
