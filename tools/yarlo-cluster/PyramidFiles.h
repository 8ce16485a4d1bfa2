// The tiles of a pyramid as files: where each one's points lie in the
// world, for export and for info of a single tile.
#ifndef YARLO_TOOLS_PYRAMIDFILES_H
#define YARLO_TOOLS_PYRAMIDFILES_H

#include "Commands.h"

#include <osg/Node>
#include <osg/Vec3d>

#include <string>
#include <vector>

namespace yarlo_tool {

/// One tile of a pyramid: its file and the absolute position its vertices
/// are offsets from.
struct PyramidTile
{
    std::string file;
    osg::Vec3d origin;
};

/// Every tile file the root scene of `rootFile` pages in, each once, in scene
/// order, with the file's path as the pager finds it (beside the root).
std::vector<PyramidTile> listPyramidTiles(const std::string& rootFile, osg::Node& root);

/// For a tile in DIR/tiles/ that DIR/root.osgb pages in: true, with its
/// absolute origin and the root's name. False for any other file, or when
/// the root cannot be read (then it is only a tree).
bool findTileOrigin(const std::string& tileFile, osg::Vec3d& origin, std::string& rootFile);

/// export of a pyramid's root: the points of every tile, each once, in
/// absolute coordinates with their attributes.
int runPyramidExport(const ExportOptions& options);

} // namespace yarlo_tool

#endif
