// Loading, saving and measuring cluster trees for the tool.
#ifndef YARLO_TOOLS_CLUSTERFILE_H
#define YARLO_TOOLS_CLUSTERFILE_H

#include "Progress.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/FlatClusterTree>
#include <yarlo/multiresolution/PointAttributes>
#include <yarlo/multiresolution/TreeStatistics>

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
    std::uint64_t sharedPositions = 0; ///< leaves that list more than one index (duplicate points)
    std::uint64_t sharedPoints = 0;    ///< the indices those leaves list
    /// Text the compact (or indented) writer makes of the tree, estimated
    /// within a few percent; 0 when not estimated.
    std::uint64_t compactBytes = 0;
    std::uint64_t indentedBytes = 0;
    /// Bytes of the attribute sections in the binary encoding.
    std::uint64_t attributeBinaryBytes = 0;
};

/// The summary of a tree from the counts the pass that made it gathered (the
/// builder, the reader, the flat tree's own count): those counts, and what
/// the top's vertex and attribute blocks add to the sizes of a write.
TreeStats summariseTree(const osg::Vec3Array* vertices, const yarlo::multiresolution::PointAttributes* attributes,
                        const yarlo::multiresolution::TreeStatistics& counted);

/// The summary of a flat tree, counted over its arrays.
TreeStats summariseTree(const yarlo::multiresolution::FlatClusterTree& tree);

/// Loads a tree from a regular file through the reader/writer's stream form
/// into the flat form (no cluster made), showing the bytes read; `error` is
/// one line. With `counted`, hands it to the read to fill in (`valid` tells
/// whether it did).
bool loadClusterFile(const std::string& path, osg::ref_ptr<yarlo::multiresolution::FlatClusterTree>& tree, ProgressMode mode,
                     std::string& error, yarlo::multiresolution::TreeStatistics* counted = nullptr);

/// Writes a tree (a FlatClusterTree or the top of a Cluster tree) through the
/// reader/writer's stream form into `file` (already created), showing
/// progress against `expectedBytes` (0: unknown), and checks every write;
/// the caller commits `file` afterwards. `compact` writes without
/// indentation (a quarter of the size; read the same).
bool writeClusterFile(const osg::Object& tree, PendingFile& file, ProgressMode mode, bool compact,
                      std::uint64_t expectedBytes, std::string& error);

/// True when the name ends in an extension of the cluster reader/writer.
bool isClusterFileName(const std::string& path);

/// True for ".clusterb", the binary encoding; the tool writes text otherwise.
bool isBinaryClusterFileName(const std::string& path);

} // namespace yarlo_tool

#endif
