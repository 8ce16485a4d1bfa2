/* -*-c++-*- libyarlomultiresolution, private to the library: the rule every cluster box follows for flat boxes */
#ifndef YARLO_MULTIRESOLUTION_BOX_RULE_H
#define YARLO_MULTIRESOLUTION_BOX_RULE_H 1

#include <osg/BoundingBox>
#include <osg/Notify>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// True for a box with no extent on some axis (a single vertex, a plane).
inline bool isFlat(const osg::BoundingBox& box)
{
    return box.xMin() == box.xMax() || box.yMin() == box.yMax() || box.zMin() == box.zMax();
}

/// The last step of every cluster box: a flat box becomes the 20-unit cube
/// around its centre, so that it still has a size to compare with.
inline void inflateFlat(osg::BoundingBox& box)
{
    const osg::Vec3f centre = box.center();
    const osg::Vec3f half(10.0f, 10.0f, 10.0f);
    box.set(centre - half, centre + half);
}

/// The line Cluster::computeBound() prints for every flat box it inflates.
inline void reportFlat()
{
    OSG_INFO << "Warning: bounding box is not valid scaling it..." << std::endl;
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
