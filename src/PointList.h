/* -*-c++-*- libyarlomultiresolution, private to the library: the point list of a cloud's geometry */
#ifndef YARLO_MULTIRESOLUTION_POINT_LIST_H
#define YARLO_MULTIRESOLUTION_POINT_LIST_H 1

#include <osg/Geometry>
#include <osg/PrimitiveSet>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// The shared point list, or null when the geometry's first primitive set is
/// missing or of another kind. Tested by the toolkit's own type tag: a
/// dynamic_cast per node per cull was a measurable part of a large cull.
inline osg::DrawElementsUInt* firstPointList(osg::Geometry& geometry)
{
    if (geometry.getNumPrimitiveSets() == 0) return 0;
    osg::PrimitiveSet* first = geometry.getPrimitiveSet(0);
    if (!first || first->getType() != osg::PrimitiveSet::DrawElementsUIntPrimitiveType) return 0;
    return static_cast<osg::DrawElementsUInt*>(first);
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
