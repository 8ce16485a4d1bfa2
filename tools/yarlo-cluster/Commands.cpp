#include "Commands.h"
#include "ClusterFile.h"
#include "DemoScene.h"
#include "JoinInputs.h"
#include "PyramidFiles.h"
#include "PointSetReader.h"
#include "Progress.h"
#include "SafeFile.h"
#include "SurveyFields.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/FlatClusterTree>
#include <yarlo/multiresolution/PointAttributes>

#include <osg/Timer>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>

#include <sys/stat.h>

using namespace yarlo::multiresolution;

namespace yarlo_tool {

int fail(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "yarlo-cluster: %s\n", message.c_str());
    return 1;
}

namespace {

double secondsSince(osg::Timer_t start)
{
    return osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick());
}

/// Seconds the brute-force builder needs for n points, from a measured rate.
double bruteForceSeconds(double n)
{
    // 1.9 s for 20000 points on a 2026 desktop core.
    return 5e-9 * n * n;
}

/// What the tree keeps of a point set beside its vertices; null when there is nothing.
osg::ref_ptr<PointAttributes> attributesOf(const PointSetResult& points)
{
    osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
    attributes->setOrigin(points.origin);
    attributes->setColours(points.colours.get());
    attributes->setIntensities(points.intensities.get());
    attributes->setClassifications(points.classifications.get());
    if (const PointAttributes* survey = points.survey.get())
    {
        attributes->setLasGrid(survey->getLasScale(), survey->getLasOffset());
        attributes->setCoordinateSystem(survey->getCoordinateSystem());
        forEachSurveyArray(*points.survey, [&attributes](const char*, auto* array, auto set) { (attributes.get()->*set)(array); });
    }
    return attributes->empty() ? nullptr : attributes;
}

/// "colour intensity", or "none"; the fields of LAS records after them.
std::string attributeNames(const osg::Array* colours, const osg::Array* intensities, const osg::Array* classes,
                           const PointAttributes* survey)
{
    std::string names;
    if (colours) names += " colour";
    if (intensities) names += " intensity";
    if (classes) names += " classification";
    if (survey) names += surveyArrayNames(*survey);
    return names.empty() ? "none" : names.substr(1);
}

/// The coordinate reference system and the grid of the LAS records, where known.
void printSurvey(const PointAttributes& survey)
{
    if (!survey.getCoordinateSystem().empty())
        std::printf("crs        %s\n", describeCoordinateSystem(survey.getCoordinateSystem()).c_str());
    if (survey.hasLasGrid())
    {
        const osg::Vec3d& s = survey.getLasScale();
        const osg::Vec3d& o = survey.getLasOffset();
        std::printf("las grid   scale %.17g %.17g %.17g, offset %.17g %.17g %.17g\n", s.x(), s.y(), s.z(), o.x(), o.y(), o.z());
    }
}

/// How many distinct positions the points take (the tool reads no NaN).
unsigned int countPositions(const osg::Vec3Array& vertices)
{
    std::vector<osg::Vec3> sorted(vertices.begin(), vertices.end());
    std::sort(sorted.begin(), sorted.end());
    return static_cast<unsigned int>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

/// "1 point", "2 points".
std::string counted(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

template<class Box>
std::string describeBox(const Box& box)
{
    char text[256];
    std::snprintf(text, sizeof(text), "(%.10g, %.10g, %.10g) to (%.10g, %.10g, %.10g)", box.xMin(), box.yMin(), box.zMin(), box.xMax(),
                  box.yMax(), box.zMax());
    return text;
}

void printStats(const TreeStats& stats)
{
    std::printf("vertices   %llu\n", static_cast<unsigned long long>(stats.vertices));
    std::printf("clusters   %llu (%s)\n", static_cast<unsigned long long>(stats.clusters),
                counted(stats.leaves, "leaf", "leaves").c_str());
    std::printf("depth      max %u, mean %.1f\n", stats.maxDepth, stats.meanDepth);
    if (stats.sharedPositions)
        std::printf("duplicates %s share %s\n", counted(stats.sharedPoints, "point", "points").c_str(),
                    counted(stats.sharedPositions, "position", "positions").c_str());
    if (stats.repeated)
        std::printf("shared     %s\n", (counted(stats.repeated, "cluster is", "clusters are") + " linked more than once").c_str());
}

/// The summary from the counts of the pass that made the tree, or from a count
/// of the flat tree when that pass counted nothing.
TreeStats summariseOrMeasure(const FlatClusterTree& tree, const TreeStatistics& counted, ProgressMode mode)
{
    if (counted.valid) return summariseTree(tree.getVertexData(), tree.getPointAttributes(), counted);
    // Only a tree that links a cluster twice comes uncounted: its count walks clusters.
    BusyIndicator busy(mode, "measuring the tree");
    return summariseTree(tree);
}

/// Trees and point sets are left for the process's end to reclaim: freeing
/// tens of millions of objects one by one takes longer than the work did.
void keepUntilExit(osg::Referenced* object)
{
    static std::vector<osg::ref_ptr<osg::Referenced> >* kept = new std::vector<osg::ref_ptr<osg::Referenced> >;
    if (object) kept->push_back(object);
}

/// Reads a point set with a display: the bytes read against the file's size.
PointSetResult readPointSetShowing(const std::string& path, ProgressMode mode)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    const std::string label = "reading " + osgDB::getSimpleFileName(path);
    // No display thread while a model is read in a child process: a fork
    // must not copy a lock that thread holds.
    if (!isOwnPointFormat(ext)) return readPointSet(path);
    Progress progress(mode, label, static_cast<std::uint64_t>(std::max(0ll, fileSize(path))), "bytes");
    PointSetResult points = readPointSet(path, [&](std::uint64_t done, std::uint64_t) { progress.update(done); });
    progress.finish();
    return points;
}

bool readInput(const std::string& path, bool quiet, PointSetResult& points, std::string& error)
{
    const osg::Timer_t start = osg::Timer::instance()->tick();
    points = readPointSetShowing(path, detectProgressMode(quiet));
    if (!points.ok())
    {
        error = points.error;
        return false;
    }
    keepUntilExit(points.vertices.get());
    if (!quiet)
        std::printf("input      %s (%s, %s, read in %s)\n", path.c_str(), points.format.c_str(),
                    counted(points.vertices->size(), "point", "points").c_str(), formatSeconds(secondsSince(start)).c_str());
    return true;
}

/// A built tree: the M-tree's and the Kd-tree's in the flat form, with no
/// cluster made; the brute-force builder's as its Cluster tree (its merging
/// works on clusters).
struct BuiltTree
{
    osg::ref_ptr<FlatClusterTree> flat;
    osg::ref_ptr<Cluster> clusters;
    /// The builder's counts (the flat tree counts itself when asked).
    TreeStatistics counted;

    /// The tree to write, held once more by the reference returned: the text
    /// marks a top held more than once with the toolkit's "UniqueID" line,
    /// which the tool's files have always carried.
    osg::ref_ptr<const osg::Object> forWriting() const
    {
        if (flat.valid()) return flat.get();
        return clusters.get();
    }

    TreeStats summary(ProgressMode mode) const
    {
        if (flat.valid()) return summariseOrMeasure(*flat, flat->computeTreeStatistics(), mode);
        if (counted.valid) return summariseTree(clusters->getVertexData(), clusters->getPointAttributes(), counted);
        BusyIndicator busy(mode, "measuring the tree");
        return summariseTree(clusters->getVertexData(), clusters->getPointAttributes(), computeTreeStatistics(*clusters));
    }
};

/// Builds with the chosen builder, showing progress; false with `error` set on
/// refusal.
bool buildTree(osg::Vec3Array* vertices, PointAttributes* attributes, const BuildSettings& settings, ProgressMode mode,
               double& seconds, BuiltTree& tree, std::string& error)
{
    const unsigned int n = vertices->size();
    const std::string name = builderName(settings.builder);
    // The builders see each position once, so copies of a point cost nothing.
    const unsigned int positions =
        settings.builder == BuilderKind::BRUTE_FORCE && n > BF_DEFAULT_LIMIT ? countPositions(*vertices) : n;
    if (settings.builder == BuilderKind::BRUTE_FORCE && positions > BF_DEFAULT_LIMIT && !settings.force)
    {
        const std::string what = positions == n ? std::to_string(n) + " points"
                                                : std::to_string(positions) + " distinct positions";
        error = "the bf builder takes time quadratic in the number of points: " + what +
                " would take about " + formatSeconds(bruteForceSeconds(positions)) +
                "; use --builder mtree, or --force to wait (bf runs unasked on up to " + std::to_string(BF_DEFAULT_LIMIT) + " points)";
        return false;
    }
    if (settings.builder == BuilderKind::MTREE && !settings.keepOrder) shuffleForInsertion(*vertices, attributes);
    // The M-tree counts insertions and then leaves: two steps per point.
    const char* unit = settings.builder == BuilderKind::MTREE ? "steps" : settings.builder == BuilderKind::BRUTE_FORCE ? "merges" : "points";
    osg::ref_ptr<CallbackProgress> progress = new CallbackProgress(mode, "building (" + name + ")", unit);
    const osg::Timer_t start = osg::Timer::instance()->tick();
    // The M-tree and the Kd-tree go straight to the flat form: the cluster
    // count changes nothing in their trees or files.
    if (settings.builder == BuilderKind::MTREE)
        tree.flat = FlatClusterTree::buildMTree(vertices, attributes, progress.get());
    else if (settings.builder == BuilderKind::FLAT)
        tree.flat = FlatClusterTree::buildKDTree(vertices, attributes, progress.get());
    else
    {
        osg::ref_ptr<DistanceMethod> distance = new EuclideanDistanceMethod;
        osg::ref_ptr<IClusterBuilder> builder = new BFClusterBuilder(vertices, distance.get(), settings.clusters, nullptr);
        builder->setProgressCallback(progress.get());
        tree.clusters = builder->build();
        tree.counted = builder->getTreeStatistics();
    }
    seconds = secondsSince(start);
    progress->finish();
    if (!tree.flat && !tree.clusters)
    {
        error = "the " + name + " builder returned no tree";
        return false;
    }
    if (tree.clusters)
    {
        tree.clusters->setPointAttributes(attributes);
        keepUntilExit(tree.clusters.get());
    }
    return true;
}

/// Writes `tree` to `file` and puts it in place; prints the write line.
/// `stats` gives the size to expect (null: unknown).
bool saveTree(const osg::Object& tree, const TreeStats* stats, PendingFile& file, bool quiet, bool indent, std::string& error)
{
    const osg::Timer_t start = osg::Timer::instance()->tick();
    std::uint64_t expected = stats ? (indent ? stats->indentedBytes : stats->compactBytes) : 0;
    // Binary: 12 bytes a vertex, 4 an index, about 2 a cluster, and the attribute sections.
    if (stats && isBinaryClusterFileName(file.target())) expected = 12 * stats->vertices + 4 * stats->indices + 2 * stats->clusters + stats->attributeBinaryBytes;
    if (!writeClusterFile(tree, file, quiet ? ProgressMode::QUIET : detectProgressMode(false), !indent, expected, error))
        return false;
    const double seconds = secondsSince(start);
    const long long size = fileSize(file.path());
    if (!file.commit(error)) return false;
    if (!quiet)
        std::printf("write      %s (%s, %s)\n", file.target().c_str(), formatBytes(static_cast<std::uint64_t>(std::max(0ll, size))).c_str(),
                    formatSeconds(seconds).c_str());
    return true;
}

/// The picture's name is one the tool can write, and a picture can be made here.
bool checkPicture(const std::string& path, std::string& error)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    if (ext != "png")
    {
        error = path + ": the picture must be a .png file";
        return false;
    }
    if (!osgDB::Registry::instance()->getReaderWriterForExtension("png"))
    {
        error = "cannot write PNG: the toolkit's png plug-in (osgdb_png) is not installed";
        return false;
    }
    return checkCanRender(error);
}

/// Writes a rendered picture into `picture` and puts it in place; prints the render line.
bool savePicture(const RenderOutcome& outcome, const RenderSettings& settings, PendingFile& picture, bool quiet,
                 std::string& error)
{
    // Through the stream form, so that every byte's write is checked here:
    // the plug-in's own file writing does not notice a full disk.
    osgDB::ReaderWriter* png = osgDB::Registry::instance()->getReaderWriterForExtension("png");
    CheckedFileBuffer buffer(picture.descriptor());
    std::ostream out(&buffer);
    osgDB::ReaderWriter::WriteResult w = png ? png->writeImage(*outcome.image, out, nullptr)
                                             : osgDB::ReaderWriter::WriteResult(osgDB::ReaderWriter::WriteResult::FILE_NOT_HANDLED);
    const bool flushed = buffer.finish();
    if (buffer.failed() || !flushed)
    {
        error = picture.target() + ": cannot write the picture: " + buffer.failureText();
        return false;
    }
    if (!w.success() || !out)
    {
        error = picture.target() + ": cannot write the picture: " + (w.message().empty() ? w.statusMessage() : w.message());
        return false;
    }
    if (buffer.written() == 0)
    {
        error = picture.target() + ": the picture came out empty";
        return false;
    }
    if (!picture.commit(error)) return false;
    if (!quiet)
        std::printf("render     %s (%ux%u, %s drawn, scene %s, frame %s on %s)\n", picture.target().c_str(),
                    settings.width, settings.height, counted(outcome.pointsDrawn, "point", "points").c_str(),
                    formatSeconds(outcome.sceneSeconds).c_str(), formatSeconds(outcome.frameSeconds).c_str(),
                    outcome.context.c_str());
    return true;
}

bool renderToFile(osg::ref_ptr<FlatClusterTree> tree, const RenderSettings& settings, PendingFile& picture, bool quiet,
                  std::string& error)
{
    RenderOutcome outcome;
    if (!renderTree(std::move(tree), settings, outcome, detectProgressMode(quiet), "rendering " + osgDB::getSimpleFileName(picture.target()), error))
        return false;
    return savePicture(outcome, settings, picture, quiet, error);
}

/// The axis that points up in a point set of this kind: z for scans, y for meshes.
int guessUpAxis(const PointSetResult& points)
{
    return points.mesh ? 1 : 2;
}

} // namespace

const char* builderName(BuilderKind kind)
{
    switch (kind)
    {
        case BuilderKind::BRUTE_FORCE: return "bf";
        case BuilderKind::FLAT: return "flat";
        case BuilderKind::MTREE: break;
    }
    return "mtree";
}

bool parseBuilderName(const std::string& name, BuilderKind& kind)
{
    for (BuilderKind k : {BuilderKind::MTREE, BuilderKind::BRUTE_FORCE, BuilderKind::FLAT})
        if (name == builderName(k))
        {
            kind = k;
            return true;
        }
    return false;
}

int runBuild(const BuildOptions& options)
{
    std::string error;
    for (const std::string& input : options.inputs)
        if (isClusterFileName(input)) return fail(input + ": already a cluster tree; 'info' and 'render' take it as it is");
    if (osgDB::getLowerCaseFileExtension(options.output) != "cluster" && !isBinaryClusterFileName(options.output))
        return fail(options.output + ": the output must be a .cluster (text) or .clusterb (binary) file");
    PendingFile output;
    if (!output.create(options.output, error, options.inputs)) return fail(error);

    PointSetResult points;
    if (options.inputs.size() == 1 ? !readInput(options.inputs[0], options.quiet, points, error)
                                   : !readJoinedInputs(options.inputs, options.quiet, points, error))
        return fail(error);

    double buildSeconds = 0.0;
    const ProgressMode mode = detectProgressMode(options.quiet);
    BuiltTree tree;
    if (!buildTree(points.vertices.get(), attributesOf(points).get(), options.settings, mode, buildSeconds, tree, error))
        return fail(error);
    TreeStats stats;
    if (!options.quiet)
    {
        std::printf("builder    %s, cluster count %u%s, built in %s\n", builderName(options.settings.builder), options.settings.clusters,
                    options.settings.builder == BuilderKind::MTREE && !options.settings.keepOrder ? ", points in shuffled order" : "",
                    formatSeconds(buildSeconds).c_str());
        stats = tree.summary(mode);
        printStats(stats);
    }
    if (!saveTree(*tree.forWriting(), options.quiet ? nullptr : &stats, output, options.quiet, options.indent, error)) return fail(error);
    return 0;
}

int runInfo(const InfoOptions& options)
{
    std::string error;
    const std::string& file = options.input;
    if (osgDB::getLowerCaseFileExtension(file) == "osgb") return runTileInfo(file);
    const ProgressMode mode = detectProgressMode(false);
    const osg::Timer_t start = osg::Timer::instance()->tick();
    if (!isClusterFileName(file))
    {
        // A point set is described as read, without building anything.
        PointSetResult points = readPointSetShowing(file, mode);
        if (!points.ok()) return fail(points.error);
        keepUntilExit(points.vertices.get());
        osg::BoundingBoxd extent;
        for (const osg::Vec3& v : *points.vertices) extent.expandBy(osg::Vec3d(v) + points.origin);
        std::printf("file       %s (%s, %s, read in %s)\n", file.c_str(), points.format.c_str(),
                    formatBytes(static_cast<std::uint64_t>(std::max(0ll, fileSize(file)))).c_str(),
                    formatSeconds(secondsSince(start)).c_str());
        std::printf("points     %llu\n", static_cast<unsigned long long>(points.vertices->size()));
        std::printf("extent     %s\n", describeBox(extent).c_str());
        std::printf("attributes %s\n", attributeNames(points.colours.get(), points.intensities.get(), points.classifications.get(),
                                                     points.survey.get()).c_str());
        if (points.survey) printSurvey(*points.survey);
        std::printf("kind       %s (render puts %s up)\n", points.mesh ? "a mesh's vertices" : "a scan",
                    guessUpAxis(points) == 1 ? "y" : "z");
        return 0;
    }
    osg::ref_ptr<FlatClusterTree> tree;
    TreeStatistics counted;
    if (!loadClusterFile(file, tree, mode, error, &counted)) return fail(error);
    keepUntilExit(tree.get());
    const double seconds = secondsSince(start);
    const TreeStats stats = summariseOrMeasure(*tree, counted, mode);
    std::printf("file       %s (%s, loaded in %s)\n", file.c_str(), formatBytes(static_cast<std::uint64_t>(fileSize(file))).c_str(),
                formatSeconds(seconds).c_str());
    printStats(stats);
    // The tree's box holds the margins of flat leaves and is relative to the
    // origin; the extent is the points' own, where they are.
    const PointAttributes* attributes = tree->getPointAttributes();
    osg::Vec3d origin = attributes ? attributes->getOrigin() : osg::Vec3d();
    // A pyramid's tile is placed by its root.
    osg::Vec3d placed;
    std::string rootFile;
    const bool tile = findTileOrigin(file, placed, rootFile);
    if (tile) origin += placed;
    const osg::BoundingBox box = tree->computeBound();
    std::printf("box        %s%s\n", box.valid() ? describeBox(box).c_str() : "empty",
                origin != osg::Vec3d() ? " (from the origin)" : "");
    if (const osg::Vec3Array* vertices = tree->getVertexData())
    {
        osg::BoundingBoxd extent;
        for (const osg::Vec3& v : *vertices) extent.expandBy(osg::Vec3d(v) + origin);
        std::printf("extent     %s\n", extent.valid() ? describeBox(extent).c_str() : "empty");
    }
    std::printf("origin     %.17g %.17g %.17g%s\n", origin.x(), origin.y(), origin.z(),
                tile ? (" (a tile of " + rootFile + ", which places it there)").c_str() : "");
    std::printf("attributes %s\n", attributes ? attributeNames(attributes->getColours(), attributes->getIntensities(),
                                                                attributes->getClassifications(), attributes).c_str() : "none");
    if (attributes) printSurvey(*attributes);
    return 0;
}

int runRender(const RenderOptions& options)
{
    std::string error;
    if (!checkPicture(options.output, error)) return fail(error);
    PendingFile picture;
    if (!picture.create(options.output, error, {options.input})) return fail(error);

    RenderSettings settings = options.settings;
    if (osgDB::getLowerCaseFileExtension(options.input) == "osgb")
    {
        // A tile pyramid: its tiles stream in through the toolkit's pager.
        RenderOutcome outcome;
        {
            BusyIndicator busy(detectProgressMode(options.quiet), "rendering " + osgDB::getSimpleFileName(options.input));
            if (!renderPyramid(options.input, settings, outcome, error)) return fail(error);
        }
        if (!savePicture(outcome, settings, picture, options.quiet, error)) return fail(error);
        return 0;
    }
    // The tree goes once its scene is made: the scene keeps what it draws.
    osg::ref_ptr<FlatClusterTree> tree;
    const ProgressMode mode = detectProgressMode(options.quiet);
    std::string kind = "a tree";
    if (isClusterFileName(options.input))
    {
        const osg::Timer_t start = osg::Timer::instance()->tick();
        if (!loadClusterFile(options.input, tree, mode, error)) return fail(error);
        if (!options.quiet)
            std::printf("tree       %s (%s, loaded in %s)\n", options.input.c_str(),
                        counted(tree->getVertexData()->size(), "point", "points").c_str(), formatSeconds(secondsSince(start)).c_str());
        if (options.guessUp) settings.up = 2;
        kind = "a tree";
    }
    else
    {
        PointSetResult points;
        if (!readInput(options.input, options.quiet, points, error)) return fail(error);
        if (options.guessUp) settings.up = guessUpAxis(points);
        kind = points.mesh ? "a mesh" : "a scan";
        double seconds = 0.0;
        BuiltTree built;
        if (!buildTree(points.vertices.get(), attributesOf(points).get(), BuildSettings(), mode, seconds, built, error))
            return fail(error);
        tree = built.flat;
        if (!options.quiet) std::printf("builder    mtree, built in %s\n", formatSeconds(seconds).c_str());
    }
    if (!options.quiet && options.guessUp)
        std::printf("up         %c, guessed for %s (choose with --up)\n", "xyz"[settings.up], kind.c_str());
    if (!renderToFile(std::move(tree), settings, picture, options.quiet, error)) return fail(error);
    return 0;
}

int runDemo(const DemoOptions& options)
{
    std::string error;
    // A directory that does not exist yet is made, as a user asking for it expects.
    std::error_code code;
    std::filesystem::create_directories(options.outputDirectory, code);
    struct stat st;
    if (::stat(options.outputDirectory.c_str(), &st) != 0)
        return fail(options.outputDirectory + ": cannot create directory: " + code.message());
    if (!S_ISDIR(st.st_mode)) return fail(options.outputDirectory + ": not a directory");
    const std::string treePath = osgDB::concatPaths(options.outputDirectory, "demo.cluster");
    const std::string picturePath = osgDB::concatPaths(options.outputDirectory, "demo.png");
    if (!checkPicture(picturePath, error)) return fail(error);
    PendingFile tree, picture;
    if (!tree.create(treePath, error) || !picture.create(picturePath, error)) return fail(error);

    const osg::Timer_t start = osg::Timer::instance()->tick();
    osg::ref_ptr<osg::Vec3Array> vertices = makeDemoPointSet(options.points);
    keepUntilExit(vertices.get());
    if (!options.quiet)
        std::printf("scene      terrain with a pond, a house, a silo and trees: %s, made in %s\n",
                    counted(options.points, "point", "points").c_str(), formatSeconds(secondsSince(start)).c_str());
    double buildSeconds = 0.0;
    // The scene comes out in random order already.
    BuildSettings settings;
    settings.keepOrder = true;
    const ProgressMode mode = detectProgressMode(options.quiet);
    BuiltTree built;
    if (!buildTree(vertices.get(), nullptr, settings, mode, buildSeconds, built, error)) return fail(error);
    TreeStats stats;
    if (!options.quiet)
    {
        std::printf("builder    mtree, built in %s\n", formatSeconds(buildSeconds).c_str());
        stats = built.summary(mode);
        printStats(stats);
    }
    if (!saveTree(*built.forWriting(), options.quiet ? nullptr : &stats, tree, options.quiet, false, error)) return fail(error);
    if (!renderToFile(built.flat, options.settings, picture, options.quiet, error)) return fail(error);
    if (!options.quiet)
        std::printf("\nsaved the tree to %s and its picture to %s\n", treePath.c_str(), picturePath.c_str());
    return 0;
}

} // namespace yarlo_tool
