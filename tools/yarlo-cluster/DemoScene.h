// The built-in point set of `yarlo-cluster demo`.
#ifndef YARLO_TOOLS_DEMOSCENE_H
#define YARLO_TOOLS_DEMOSCENE_H

#include <osg/Array>
#include <osg/ref_ptr>

namespace yarlo_tool {

/// A procedural scene, z up, about 400 x 300 units: rolling terrain with a
/// pond, a house, a silo and a stand of trees, sampled as if scanned from
/// above (surfaces only, evenly by area). The same `seed` gives the same
/// points, in random order. `numPoints` is met exactly.
osg::ref_ptr<osg::Vec3Array> makeDemoPointSet(unsigned int numPoints = 300000, unsigned int seed = 7);

} // namespace yarlo_tool

#endif
