/*
 * Finds the tile files that a pyramid's root pages in, and where each one lies, by walking the
 * root's scene graph without loading the tiles. That list serves two uses: exporting the whole
 * pyramid as one point file, and placing a single tile exported by itself. For the whole pyramid,
 * the tiles are loaded into memory, checked against the counts the root keeps, and handed as one
 * block each to writeExport(), which does the writing and the commit.
 */
#include "PyramidFiles.h"
#include "ClusterFile.h"
#include "ExportCommand.h"
#include "Progress.h"
#include "Render.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/FlatClusterTree>
#include <yarlo/multiresolution/PointAttributes>
#include <yarlo/multiresolution/TilePyramid>

#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osg/Transform>
#include <osgDB/FileNameUtils>

#include <set>

#include <sys/stat.h>

using yarlo::multiresolution::FlatClusterTree;
using yarlo::multiresolution::PointAttributes;

namespace yarlo_tool {

namespace {

/// The file names of the root's PagedLODs with the matrices above them. Each
/// tile's points are in its own file once: the samples a tile hands up leave
/// it, so no two files hold the same point.
class TileFileVisitor : public osg::NodeVisitor
{
    public:
        // A NodeVisitor does not descend by default; with all children traversed, PagedLODs are
        // found whatever the viewing distance.
        explicit TileFileVisitor(const std::string& directory): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN), _directory(directory) {}

        void apply(osg::PagedLOD& node) override
        {
            // The node path runs from the root down to this node, so the matrix gathers every
            // transform above the tile. Only its translation is kept.
            const osg::Vec3d origin = osg::computeLocalToWorld(getNodePath()).getTrans();
            for (unsigned int i = 0; i < node.getNumFileNames(); ++i)
            {
                const std::string& name = node.getFileName(i);
                // A PagedLOD has an empty name for a child that is held in memory rather than
                // paged.
                if (name.empty()) continue;
                const std::string path = _directory.empty() ? name : osgDB::concatPaths(_directory, name);
                // A file named by several nodes is listed once, with the origin of the first
                // visit; a second entry would export its points twice.
                if (_seen.insert(path).second) tiles.push_back(PyramidTile{path, origin});
            }
            traverse(node);
        }

        std::vector<PyramidTile> tiles;

    private:
        std::string _directory;
        std::set<std::string> _seen;
};

// Compares device and inode rather than text, so "./tiles/a" and an absolute path or a link to it
// match. False when either file cannot be examined.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

std::vector<PyramidTile> listPyramidTiles(const std::string& rootFile, osg::Node& root)
{
    TileFileVisitor visitor(osgDB::getFilePath(rootFile));
    root.accept(visitor);
    return visitor.tiles;
}

// Works from the directory layout: "p/tiles/a.clusterb" leads to "p/root.osgb", and
// "tiles/a.clusterb" to "root.osgb" in the current directory. The root must then list this very
// file, so a tree that merely sits in a directory called "tiles" is not moved. `origin` is set
// only on true, while `rootFile` may be set on false too.
bool findTileOrigin(const std::string& tileFile, osg::Vec3d& origin, std::string& rootFile)
{
    const std::string tiles = osgDB::getFilePath(tileFile);
    if (osgDB::getSimpleFileName(tiles) != "tiles") return false;
    const std::string above = osgDB::getFilePath(tiles);
    rootFile = above.empty() ? "root.osgb" : osgDB::concatPaths(above, "root.osgb");
    struct stat st;
    if (::stat(rootFile.c_str(), &st) != 0) return false;
    osg::ref_ptr<osg::Node> root;
    std::string error;
    yarlo::multiresolution::TilePyramidSummary summary;
    if (!readPyramidRoot(rootFile, root, error) || !yarlo::multiresolution::readTilePyramidSummary(*root, summary)) return false;
    for (const PyramidTile& tile : listPyramidTiles(rootFile, *root))
        if (sameFile(tile.file, tileFile))
        {
            origin = tile.origin;
            return true;
        }
    return false;
}

int runPyramidExport(const ExportOptions& options)
{
    std::string error;
    PointFileFormat format;
    if (!pointFileFormatFor(options.output, format))
        return fail(options.output + ": the output must be a .ply, .las or XYZ-family (.xyz .txt .csv .pts .asc) file");
    PendingFile output;
    if (!output.create(options.output, error, {options.input})) return fail(error);

    osg::ref_ptr<osg::Node> root;
    if (!readPyramidRoot(options.input, root, error)) return fail(error);
    yarlo::multiresolution::TilePyramidSummary summary;
    if (!yarlo::multiresolution::readTilePyramidSummary(*root, summary))
        return fail(options.input + ": not the root of a tile pyramid (make one with yarlo-cluster tile)");
    const std::vector<PyramidTile> tiles = listPyramidTiles(options.input, *root);
    // Compared before any tile is loaded, so a mismatch ends the command without the long read.
    if (tiles.size() != summary.numTiles)
        return fail(options.input + ": the root pages in " + std::to_string(tiles.size()) + " tiles where it counts " +
                    std::to_string(summary.numTiles) + " (damaged?)");

    // Every tile at once: the writers need the count, and LAS the extent and scale, before the first point.
    const ProgressMode mode = detectProgressMode(options.quiet);
    // Holds a reference to every tree until writeExport() returns, as the blocks use the arrays
    // the trees own.
    std::vector<osg::ref_ptr<FlatClusterTree> > trees;
    std::vector<PointSetSource> blocks;
    std::uint64_t n = 0;
    {
        Progress progress(mode, "reading " + std::to_string(tiles.size()) + " tiles", tiles.size(), "tiles");
        for (const PyramidTile& tile : tiles)
        {
            osg::ref_ptr<FlatClusterTree> tree;
            // Loaded quietly, since the display over all tiles is already running on stderr.
            if (!loadClusterFile(tile.file, tree, ProgressMode::QUIET, error))
            {
                // The display is ended first so that the error line does not land in the bar.
                progress.finish();
                return fail(error + " (a tile of " + options.input + ")");
            }
            PointSetSource points;
            points.vertices = tree->getVertexData();
            points.origin = tile.origin;
            if (!points.vertices) continue;
            if (const PointAttributes* attributes = tree->getPointAttributes())
            {
                // Added to the tile's place, not put instead of it: the vertices are relative to
                // both.
                points.origin += attributes->getOrigin();
                points.colours = attributes->getColours();
                points.intensities = attributes->getIntensities();
                points.classifications = attributes->getClassifications();
            }
            n += points.vertices->size();
            trees.push_back(tree);
            blocks.push_back(points);
            progress.update(trees.size());
        }
        progress.finish();
    }
    // A tile replaced by another's file, or one that lost points, would give a
    // plausible file short of points: the root knows how many there are.
    const std::uint64_t expected = summary.storedPoints ? summary.storedPoints : summary.numPoints;
    // Where `storedPoints` is 0, `numPoints` is the measure: with 0 and 500, tiles that sum to 498
    // are refused.
    if (n != expected)
        return fail(options.input + ": its tiles hold " + std::to_string(n) + " points where the root counts " + std::to_string(expected) +
                    " (a tile replaced or damaged?); nothing written");
    // Without blocks `n` is 0, so this is reached only when the root counts no points either.
    if (blocks.empty()) return fail(options.input + ": the pyramid holds no points");
    return writeExport(blocks, format, output, options, ", from " + std::to_string(tiles.size()) + " tiles");
}

} // namespace yarlo_tool
