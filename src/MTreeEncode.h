#ifndef YARLO_MULTIRESOLUTION_MTREEENCODE_H
#define YARLO_MULTIRESOLUTION_MTREEENCODE_H 1

#include "ClusterBinary.h"

#include <osg/Array>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// Encodes the tree MTreeClusterBuilder gives over `vertices` with the plain
/// EuclideanDistanceMethod (duplicates merged, as by default) into `encoding`,
/// straight from the walk's links: no cluster is made, linked or freed. The
/// encoding, written over `vertices`, is byte for byte the builder's tree
/// written. False, with `encoding` untouched, where the builder would not take
/// the walk (too many vertices, or osg::INFO on for its leaf-box warnings):
/// the caller then builds the clusters.
bool encodeMTree(const osg::Vec3Array& vertices, binary::Encoding& encoding);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
