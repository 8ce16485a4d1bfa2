/* -*-c++-*- libyarlomultiresolution, private to the library: the brute-force builder's merging of the root's children */
#ifndef YARLO_MULTIRESOLUTION_AGGLOMERATION_H
#define YARLO_MULTIRESOLUTION_AGGLOMERATION_H 1

#include "BuildFrame.h"

namespace yarlo {
namespace multiresolution {
namespace detail {

/// Merges the root's children, one pair per pass, until at most `target` (at
/// least 1) are left, as BFClusterBuilder promises; the survivors end in the
/// root's list in their order. Prints a line per pass and calls `callback` (may
/// be null) by pass.
void agglomerate(Cluster& root, DistanceMethod& method, unsigned int target, BuildProgressCallback* callback);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
