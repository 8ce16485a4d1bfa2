// Loading, saving and measuring cluster trees for the tool.
#ifndef YARLO_TOOLS_CLUSTERFILE_H
#define YARLO_TOOLS_CLUSTERFILE_H

#include "Progress.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/Cluster>

#include <osg/BoundingBox>

#include <cstdint>
#include <string>

namespace yarlo_tool {

struct TreeStats
{
    std::uint64_t vertices = 0;
    std::uint64_t clusters = 0;
    std::uint64_t leaves = 0;
    std::uint64_t indices = 0;     ///< entries of all index lists together
    unsigned int maxDepth = 0;     ///< edges from the root to the deepest leaf
    double meanDepth = 0.0;        ///< over the leaves
    std::uint64_t repeated = 0;    ///< clusters met a second time (a file that links one cluster twice)
    osg::BoundingBox box;
};

/// Walks the tree once with an explicit stack; each cluster counts once.
TreeStats computeTreeStats(yarlo::multiresolution::Cluster& root);

/// Loads a tree through the toolkit's registry; `error` is one line.
bool loadClusterFile(const std::string& path, osg::ref_ptr<yarlo::multiresolution::Cluster>& root, std::string& error);

/// Writes the tree into `file` (already created) through the toolkit's
/// registry, showing the bytes written, and checks that the text came out
/// whole; the caller commits `file` afterwards. `compact` writes without
/// indentation (a quarter of the size for a million points; read the same).
bool writeClusterFile(yarlo::multiresolution::Cluster& root, PendingFile& file, ProgressMode mode, bool compact,
                      std::string& error);

/// True when the name ends in an extension of the cluster reader/writer.
bool isClusterFileName(const std::string& path);

} // namespace yarlo_tool

#endif
