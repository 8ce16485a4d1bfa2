// What every view of a tile pyramid shares: the pager's threads and the
// count of points drawn.
#ifndef YARLO_TOOLS_PYRAMIDVIEW_H
#define YARLO_TOOLS_PYRAMIDVIEW_H

#include <osg/Drawable>
#include <osg/Node>
#include <osgViewer/Viewer>

#include <cstdint>
#include <string>

namespace yarlo_tool {

/// Threads of the viewer's pager that load tiles: `threads` of them, or as
/// many as cores when 0, unless OSG_NUM_DATABASE_THREADS is set (the
/// toolkit's own setting wins). Returns what it set, for messages.
std::string setUpPagerThreads(osgViewer::Viewer& viewer, unsigned int threads);

/// Adds up the points each geometry it is set on is asked to draw.
class CountDrawn : public osg::Drawable::DrawCallback
{
    public:
        void drawImplementation(osg::RenderInfo& info, const osg::Drawable* drawable) const override;

        mutable std::uint64_t points = 0;
};

/// Makes `count` the draw callback of every geometry below `node`.
void countDrawnPoints(osg::Node& node, CountDrawn* count);

} // namespace yarlo_tool

#endif
