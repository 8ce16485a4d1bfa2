/*
 * Sets how many threads load a pyramid's tiles, and tallies drawn points in one callback shared by
 * the geometries, whose total keeps growing from frame to frame unless a caller resets it.
 */
#include "PyramidView.h"

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osgDB/DatabasePager>
#include <OpenThreads/Thread>

#include <algorithm>
#include <cstdlib>

namespace yarlo_tool {

std::string setUpPagerThreads(osgViewer::Viewer& viewer, unsigned int threads)
{
    osgDB::DatabasePager* pager = viewer.getDatabasePager();
    if (!pager) return "no pager";
    if (std::getenv("OSG_NUM_DATABASE_THREADS")) return "pager threads from OSG_NUM_DATABASE_THREADS";
    // At least one thread, even if the processor count comes back as 0.
    const unsigned int files = threads ? threads : static_cast<unsigned int>(std::max(1, OpenThreads::GetNumberOfProcessors()));
    // Measured: each of the total reads local files, the http one included.
    pager->setUpThreads(files, 1);
    return std::to_string(files) + " pager thread" + (files == 1 ? "" : "s");
}

void CountDrawn::drawImplementation(osg::RenderInfo& info, const osg::Drawable* drawable) const
{
    if (const osg::Geometry* g = drawable->asGeometry())
        for (unsigned int i = 0; i < g->getNumPrimitiveSets(); ++i) points += g->getPrimitiveSet(i)->getNumIndices();
    // The callback replaces the drawable's own drawing, so without this call nothing would appear.
    drawable->drawImplementation(info);
}

void countDrawnPoints(osg::Node& node, CountDrawn* count)
{
    class Set : public osg::NodeVisitor
    {
        public:
            // Reaches every loaded child, not just the level in view; tiles paged in later need
            // another pass, which can safely set the same callback again.
            explicit Set(CountDrawn* c): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN), _count(c) {}
            void apply(osg::Geometry& geometry) override { geometry.setDrawCallback(_count); }

        private:
            CountDrawn* _count;
    } set(count);
    node.accept(set);
}

} // namespace yarlo_tool
