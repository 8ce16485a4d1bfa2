/* -*-c++-*- libyarlomultiresolution, private to the library: the M-tree builder's tree made straight into the flat form */
#ifndef YARLO_MULTIRESOLUTION_MTREE_ENCODE_H
#define YARLO_MULTIRESOLUTION_MTREE_ENCODE_H 1

#include "FlatTree.h"

#include <yarlo/multiresolution/ClusterBuilder>

#include <osg/Array>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// The tree MTreeClusterBuilder gives over `vertices` with the plain
/// EuclideanDistanceMethod (duplicates merged, as by default) as a flat tree
/// in `flat`, straight from the walk's links: no cluster is made, linked or
/// freed. `flat` is the builder's tree flattened, node for node (its arrays
/// are left for the caller to set). False, with `flat` untouched, where the
/// builder would not take the walk (too many vertices, or osg::INFO on for
/// its leaf-box warnings): the caller then builds the clusters.
/// `progress` (may be null) is told as by the builder: insertions, then leaves.
bool encodeMTree(const osg::Vec3Array& vertices, FlatTree& flat, BuildProgressCallback* progress = 0);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
