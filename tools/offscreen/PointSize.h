// Point sizes that follow distance, for pictures of point clouds.
#ifndef YARLO_TOOLS_POINTSIZE_H
#define YARLO_TOOLS_POINTSIZE_H

#include <osg/Point>
#include <osg/ref_ptr>

namespace yarlo_tool {

/// Points `size` pixels wide at `distance` from the eye, wider nearer and
/// narrower farther, as 1 / distance (the way a surface of that size would
/// shrink), kept between 1 pixel and 4 times `size` (at most 64). The
/// toolkit's fixed-function point parameters do it, so it works under any
/// colouring and needs no shader of its own.
osg::ref_ptr<osg::Point> distanceAttenuatedPoint(float size, double distance);

} // namespace yarlo_tool

#endif
