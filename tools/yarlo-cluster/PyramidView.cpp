#include "PyramidView.h"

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
    const unsigned int files = threads ? threads : static_cast<unsigned int>(std::max(1, OpenThreads::GetNumberOfProcessors()));
    // Measured: each of the total reads local files, the http one included.
    pager->setUpThreads(files, 1);
    return std::to_string(files) + " pager thread" + (files == 1 ? "" : "s");
}

} // namespace yarlo_tool
