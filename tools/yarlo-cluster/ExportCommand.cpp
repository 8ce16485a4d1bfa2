// yarlo-cluster export: a tree's (or a pyramid's) points back to a point file.
#include "ClusterFile.h"
#include "Commands.h"
#include "ExportCommand.h"
#include "PyramidFiles.h"
#include "PointSetWriter.h"
#include "Progress.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/PointAttributes>

#include <osg/Timer>
#include <osgDB/FileNameUtils>

#include <cstdio>
#include <ostream>

using yarlo::multiresolution::FlatClusterTree;
using yarlo::multiresolution::PointAttributes;

namespace yarlo_tool {

// Both the single-tree and the pyramid export end here, the first with one block and an empty
// `from`. Each failure returns before commit(), so the output is committed only after a complete
// write.
int writeExport(const std::vector<PointSetSource>& blocks, PointFileFormat format, PendingFile& output, const ExportOptions& options,
                const std::string& from)
{
    std::string error;
    std::uint64_t n = 0;
    for (const PointSetSource& b : blocks) n += b.vertices->size();
    const osg::Timer_t start = osg::Timer::instance()->tick();
    Progress progress(detectProgressMode(options.quiet), "exporting " + osgDB::getSimpleFileName(options.output), n, "points");
    CheckedFileBuffer buffer(output.descriptor());
    std::ostream out(&buffer);
    // The extension alone asks for commas, in either case: "a.CSV" gets them, "a.xyz" does not.
    const bool commas = osgDB::getLowerCaseFileExtension(options.output) == "csv";
    std::string refusal;
    const bool written = writePointSets(blocks, format, out, commas, refusal, [&progress](std::uint64_t done) { progress.update(done); });
    // The buffer is finished before the result is judged, since an error may first show when the
    // last bytes go out; testing `written` alone would miss it.
    const bool flushed = buffer.finish();
    progress.finish();
    // A refusal by the writer is reported ahead of the stream state, so that its reason is not
    // hidden behind a plain "cannot write".
    if (!refusal.empty()) return fail(output.target() + ": " + refusal);
    if (buffer.failed() || !flushed || !written)
        return fail(output.target() + ": cannot write: " + (buffer.failed() ? buffer.failureText() : std::string("write failed")));
    if (!output.commit(error)) return fail(error);
    if (!options.quiet)
    {
        const double seconds = osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick());
        std::printf("export     %s (%llu point%s%s, %s, %s)\n", output.target().c_str(), static_cast<unsigned long long>(n),
                    n == 1 ? "" : "s", from.c_str(),
                    formatBytes(buffer.written()).c_str(), formatSeconds(seconds).c_str());
    }
    return 0;
}

int runExport(const ExportOptions& options)
{
    std::string error;
    // Tested before isClusterFileName(), as a pyramid's root goes through a reader of its own,
    // with its own checks of the output name.
    if (osgDB::getLowerCaseFileExtension(options.input) == "osgb") return runPyramidExport(options);
    if (!isClusterFileName(options.input))
        return fail(options.input + ": export takes a cluster tree (.cluster or .clusterb) or a pyramid's root.osgb; "
                    "build a tree from a point set first");
    PointFileFormat format;
    if (!pointFileFormatFor(options.output, format))
        return fail(options.output + ": the output must be a .ply, .las or XYZ-family (.xyz .txt .csv .pts .asc) file");
    PendingFile output;
    // The output is created before the tree is loaded, so an output that cannot be created is
    // reported without waiting for the read.
    if (!output.create(options.output, error, {options.input})) return fail(error);

    const ProgressMode mode = detectProgressMode(options.quiet);
    osg::ref_ptr<FlatClusterTree> tree;
    if (!loadClusterFile(options.input, tree, mode, error)) return fail(error);
    const osg::Vec3Array* vertices = tree->getVertexData();
    if (!vertices || vertices->empty()) return fail(options.input + ": the tree holds no points");

    PointSetSource points;
    points.vertices = vertices;
    if (const PointAttributes* attributes = tree->getPointAttributes())
    {
        points.origin = attributes->getOrigin();
        points.colours = attributes->getColours();
        points.intensities = attributes->getIntensities();
        points.classifications = attributes->getClassifications();
        points.survey = attributes;
    }
    // A pyramid's tile is placed by its root: its points where the pyramid has them.
    osg::Vec3d placed;
    std::string rootFile;
    // The origins add up: a vertex at x = 2 under an attribute origin of 5 in a tile placed at
    // 1000 is written at 1007. When no pyramid claims the file, the result is false and the tree's
    // own origin stands.
    if (findTileOrigin(options.input, placed, rootFile)) points.origin += placed;
    return writeExport({points}, format, output, options, "");
}

} // namespace yarlo_tool
