/* -*-c++-*- libyarlomultiresolution, private to the library: cluster text written straight from the flat form */
#ifndef YARLO_MULTIRESOLUTION_FLAT_TREE_TEXT_H
#define YARLO_MULTIRESOLUTION_FLAT_TREE_TEXT_H 1

#include "ClusterOutput.h"

#include <osgDB/Options>

#include <string>

namespace yarlo {
namespace multiresolution {
namespace detail {

class FlatTree;

/// Writes the tree `flat` stands for as text into `buffer` and finishes it:
/// byte for byte what writeClusterText() writes of its Cluster tree, with no
/// cluster made. `topShared`: the top is written as a top cluster held more
/// than once is, with the toolkit's "UniqueID" line. A tree with references
/// is written through its clusters (the toolkit's "UniqueID" and "Use" rules).
/// Returns an empty string or the reason of a failure, as writeClusterText().
std::string writeFlatClusterText(const FlatTree& flat, bool topShared, BlockBuffer& buffer, const osgDB::Options* options);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
