#include "PointSize.h"

#include <algorithm>

namespace yarlo_tool {

osg::ref_ptr<osg::Point> distanceAttenuatedPoint(float size, double distance)
{
    osg::ref_ptr<osg::Point> point = new osg::Point(size);
    // The derived size is size * sqrt(1 / (a + b d + c d^2)): with only c = 1 / distance^2
    // it is size * distance / d.
    const double c = distance > 0.0 ? 1.0 / (distance * distance) : 0.0;
    point->setDistanceAttenuation(osg::Vec3(0.0f, 0.0f, static_cast<float>(c)));
    point->setMinSize(1.0f);
    point->setMaxSize(std::min(64.0f, 4.0f * size));
    return point;
}

} // namespace yarlo_tool
