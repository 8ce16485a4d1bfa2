/* -*-c++-*- libyarlomultiresolution, private to the library: exact duplicate points, found before every builder */
#ifndef YARLO_MULTIRESOLUTION_DUPLICATE_POINTS_H
#define YARLO_MULTIRESOLUTION_DUPLICATE_POINTS_H 1

#include <yarlo/multiresolution/ClusterBuilder>

#include "TreeStatisticsCount.h"

#include <osg/Array>
#include <osg/ref_ptr>

#include <vector>

namespace yarlo {
namespace multiresolution {
namespace detail {

// ---------------------------------------------------------------------------
// Exact duplicates: the step in front of every builder that lets it see each
// position once. Identical means equal coordinates (0 and -0 alike; a NaN
// equals nothing); near-identical points are the builder's business.

/// The distinct positions of a vertex array and the vertices at each.
struct DuplicateGroups
{
    /// One position per group, in the order of their first vertices.
    osg::ref_ptr<osg::Vec3Array> distinct;
    /// Group g lists members[start[g]] to members[start[g + 1] - 1], in
    /// increasing vertex order.
    std::vector<unsigned int> start;
    std::vector<unsigned int> members;
};

/// Fills `groups` and returns true when some position is held by more than
/// one vertex; returns false, leaving `groups` empty, when none is.
bool findDuplicates(const osg::Vec3Array& vertices, DuplicateGroups& groups);

/// Turns a tree built over `groups.distinct` into one over `vertices`: every
/// index g becomes the members of group g, every cluster refers to `vertices`.
/// Counts the tree it leaves into `stats` on the way.
void expandDuplicates(Cluster& root, osg::Vec3Array* vertices, const DuplicateGroups& groups, TreeStatistics& stats);

/// Builds with a builder of the same kind over the distinct positions and
/// expands the result, with its counts in `stats`; null when `builder` does
/// not merge duplicates or its vertices hold none (the caller then builds as
/// usual).
template<class Builder>
Cluster* buildOverDistinctPositions(Builder& builder, TreeStatistics& stats)
{
    DuplicateGroups groups;
    if (!builder.getMergeDuplicates() || !findDuplicates(*builder.getVertexData(), groups)) return 0;
    osg::ref_ptr<Builder> inner = new Builder(groups.distinct.get(), builder.getDistanceMethod(), builder.getNumCluster(),
                                              builder.getFloatArray());
    inner->setProgressCallback(builder.getProgressCallback());
    inner->setMergeDuplicates(false);
    osg::ref_ptr<Cluster> root = inner->build();
    if (!root) return 0;
    expandDuplicates(*root, builder.getVertexData(), groups, stats);
    return root.release();
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
