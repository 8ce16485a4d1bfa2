#include "Commands.h"
#include "ClusterFile.h"
#include "DemoScene.h"
#include "PointSetReader.h"
#include "Progress.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/ClusterBuilder>

#include <osg/Timer>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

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

/// Feeds the builders' progress reports into the display.
class BuildProgress : public BuildProgressCallback
{
    public:
        BuildProgress(ProgressMode mode, const std::string& label, const std::string& unit):
            _mode(mode), _label(label), _unit(unit) {}

        void progress(std::uint64_t done, std::uint64_t total) override
        {
            if (!_display) _display.reset(new Progress(_mode, _label, total, _unit));
            _display->update(done);
        }

        void finish() { if (_display) _display->finish(); }

    private:
        ProgressMode _mode;
        std::string _label;
        std::string _unit;
        std::unique_ptr<Progress> _display;
};

/// Seconds the brute-force builder needs for n points, from a measured rate.
double bruteForceSeconds(double n)
{
    // 1.9 s for 20000 points on a 2026 desktop core.
    return 5e-9 * n * n;
}

/// Puts the vertices in a fixed pseudo-random order. The M-tree builder
/// inserts vertices in index order, and a scan stored row by row (the usual
/// case) then grows a tree hundreds of levels deep: ten times the build time
/// on a 200000-point grid, and a file dominated by indentation.
void shuffleVertices(osg::Vec3Array& vertices)
{
    std::mt19937 engine(1);
    for (size_t i = vertices.size(); i > 1; --i)
    {
        const size_t j = static_cast<size_t>(engine() % i);
        std::swap(vertices[i - 1], vertices[j]);
    }
}

std::string describeBox(const osg::BoundingBox& box)
{
    char text[256];
    std::snprintf(text, sizeof(text), "(%g, %g, %g) to (%g, %g, %g)", box.xMin(), box.yMin(), box.zMin(), box.xMax(),
                  box.yMax(), box.zMax());
    return text;
}

void printStats(const TreeStats& stats)
{
    std::printf("vertices   %llu\n", static_cast<unsigned long long>(stats.vertices));
    std::printf("clusters   %llu (%llu leaves)\n", static_cast<unsigned long long>(stats.clusters),
                static_cast<unsigned long long>(stats.leaves));
    std::printf("depth      max %u, mean %.1f\n", stats.maxDepth, stats.meanDepth);
    if (stats.repeated)
        std::printf("shared     %llu clusters are linked more than once\n", static_cast<unsigned long long>(stats.repeated));
}

bool readInput(const std::string& path, bool quiet, osg::ref_ptr<osg::Vec3Array>& vertices, std::string& error)
{
    const osg::Timer_t start = osg::Timer::instance()->tick();
    PointSetResult r = readPointSet(path);
    if (!r.ok())
    {
        error = r.error;
        return false;
    }
    vertices = r.vertices;
    // Trees do not keep an origin yet: put the points back where they were.
    if (r.origin != osg::Vec3d())
        for (osg::Vec3& v : *vertices) v = osg::Vec3(osg::Vec3d(v) + r.origin);
    if (!quiet)
        std::printf("input      %s (%s, %llu points, read in %s)\n", path.c_str(), r.format.c_str(),
                    static_cast<unsigned long long>(vertices->size()), formatSeconds(secondsSince(start)).c_str());
    return true;
}

/// Builds with the named builder, showing progress; null with `error` set on refusal.
osg::ref_ptr<Cluster> buildTree(osg::Vec3Array* vertices, const std::string& builderName, unsigned int clusters,
                                bool force, bool keepOrder, ProgressMode mode, double& seconds, std::string& error)
{
    const unsigned int n = vertices->size();
    if (builderName == "bf" && n > BF_DEFAULT_LIMIT && !force)
    {
        error = "the bf builder takes time quadratic in the number of points: " + std::to_string(n) +
                " points would take about " + formatSeconds(bruteForceSeconds(n)) +
                "; use --builder mtree, or --force to wait (bf runs unasked on up to " + std::to_string(BF_DEFAULT_LIMIT) + " points)";
        return nullptr;
    }
    if (builderName == "mtree" && !keepOrder) shuffleVertices(*vertices);
    osg::ref_ptr<DistanceMethod> distance = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder;
    std::string unit = "points";
    if (builderName == "bf") { builder = new BFClusterBuilder(vertices, distance.get(), clusters, nullptr); unit = "merges"; }
    else if (builderName == "flat") builder = new KDTreeClusterBuilder(vertices, distance.get(), clusters, nullptr);
    else builder = new MTreeClusterBuilder(vertices, distance.get(), clusters, nullptr);

    osg::ref_ptr<BuildProgress> progress = new BuildProgress(mode, "building (" + builderName + ")", unit);
    builder->setProgressCallback(progress.get());
    const osg::Timer_t start = osg::Timer::instance()->tick();
    osg::ref_ptr<Cluster> root = builder->build();
    seconds = secondsSince(start);
    progress->finish();
    if (!root)
    {
        error = "the " + builderName + " builder returned no tree";
        return nullptr;
    }
    return root;
}

/// Writes `root` to `file` and puts it in place; prints the write line.
bool saveTree(Cluster& root, PendingFile& file, bool quiet, bool indent, std::string& error)
{
    const osg::Timer_t start = osg::Timer::instance()->tick();
    if (!writeClusterFile(root, file, quiet ? ProgressMode::QUIET : detectProgressMode(false), !indent, error)) return false;
    const double seconds = secondsSince(start);
    const long long size = fileSize(file.path());
    if (!file.commit(error)) return false;
    if (!quiet)
        std::printf("write      %s (%s, %s)\n", file.target().c_str(), formatBytes(static_cast<std::uint64_t>(size)).c_str(),
                    formatSeconds(seconds).c_str());
    return true;
}

bool checkImageName(const std::string& path, std::string& error)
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
    return true;
}

bool renderToFile(Cluster& root, const RenderSettings& settings, PendingFile& picture, bool quiet, std::string& error)
{
    RenderOutcome outcome;
    {
        BusyIndicator busy(detectProgressMode(quiet), "rendering " + osgDB::getSimpleFileName(picture.target()));
        if (!renderTree(root, settings, outcome, error)) return false;
    }
    osgDB::ReaderWriter::WriteResult w = osgDB::Registry::instance()->writeImage(*outcome.image, picture.path(), nullptr);
    if (!w.success())
    {
        error = picture.target() + ": cannot write the picture: " + (w.message().empty() ? w.statusMessage() : w.message());
        return false;
    }
    if (fileSize(picture.path()) <= 0)
    {
        error = picture.target() + ": the picture came out empty";
        return false;
    }
    if (!picture.commit(error)) return false;
    if (!quiet)
        std::printf("render     %s (%ux%u, %llu points drawn, scene %s, frame %s)\n", picture.target().c_str(),
                    settings.width, settings.height, static_cast<unsigned long long>(outcome.pointsDrawn),
                    formatSeconds(outcome.sceneSeconds).c_str(), formatSeconds(outcome.frameSeconds).c_str());
    return true;
}

} // namespace

int runBuild(const BuildOptions& options)
{
    std::string error;
    if (isClusterFileName(options.input))
        return fail(options.input + ": already a cluster tree; 'info' and 'render' take it as it is");
    if (osgDB::getLowerCaseFileExtension(options.output) != "cluster")
        return fail(options.output + ": the output must be a .cluster file");
    PendingFile output;
    if (!output.create(options.output, error)) return fail(error);

    osg::ref_ptr<osg::Vec3Array> vertices;
    if (!readInput(options.input, options.quiet, vertices, error)) return fail(error);

    double buildSeconds = 0.0;
    const ProgressMode mode = detectProgressMode(options.quiet);
    osg::ref_ptr<Cluster> root = buildTree(vertices.get(), options.builder, options.clusters, options.force, options.keepOrder, mode, buildSeconds, error);
    if (!root) return fail(error);
    if (!options.quiet)
    {
        std::printf("builder    %s, cluster count %u%s, built in %s\n", options.builder.c_str(), options.clusters,
                    options.builder == "mtree" && !options.keepOrder ? ", points in shuffled order" : "",
                    formatSeconds(buildSeconds).c_str());
        printStats(computeTreeStats(*root));
    }
    if (!saveTree(*root, output, options.quiet, options.indent, error)) return fail(error);
    return 0;
}

int runInfo(const std::string& file)
{
    std::string error;
    osg::ref_ptr<Cluster> root;
    const osg::Timer_t start = osg::Timer::instance()->tick();
    {
        BusyIndicator busy(detectProgressMode(false), "loading " + osgDB::getSimpleFileName(file));
        if (!loadClusterFile(file, root, error)) return fail(error);
    }
    const double seconds = secondsSince(start);
    const TreeStats stats = computeTreeStats(*root);
    std::printf("file       %s (%s, loaded in %s)\n", file.c_str(), formatBytes(static_cast<std::uint64_t>(fileSize(file))).c_str(),
                formatSeconds(seconds).c_str());
    printStats(stats);
    std::printf("box        %s\n", stats.box.valid() ? describeBox(stats.box).c_str() : "empty");
    return 0;
}

int runRender(const RenderOptions& options)
{
    std::string error;
    if (!checkImageName(options.output, error)) return fail(error);
    PendingFile picture;
    if (!picture.create(options.output, error)) return fail(error);

    osg::ref_ptr<Cluster> root;
    if (isClusterFileName(options.input))
    {
        const osg::Timer_t start = osg::Timer::instance()->tick();
        {
            BusyIndicator busy(detectProgressMode(options.quiet), "loading " + osgDB::getSimpleFileName(options.input));
            if (!loadClusterFile(options.input, root, error)) return fail(error);
        }
        if (!options.quiet)
            std::printf("tree       %s (%llu points, loaded in %s)\n", options.input.c_str(),
                        static_cast<unsigned long long>(root->getVertexData()->size()), formatSeconds(secondsSince(start)).c_str());
    }
    else
    {
        osg::ref_ptr<osg::Vec3Array> vertices;
        if (!readInput(options.input, options.quiet, vertices, error)) return fail(error);
        double seconds = 0.0;
        root = buildTree(vertices.get(), "mtree", 2, false, false, detectProgressMode(options.quiet), seconds, error);
        if (!root) return fail(error);
        if (!options.quiet) std::printf("builder    mtree, built in %s\n", formatSeconds(seconds).c_str());
    }
    if (!renderToFile(*root, options.settings, picture, options.quiet, error)) return fail(error);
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
    if (!checkImageName(picturePath, error)) return fail(error);
    PendingFile tree, picture;
    if (!tree.create(treePath, error) || !picture.create(picturePath, error)) return fail(error);

    const osg::Timer_t start = osg::Timer::instance()->tick();
    osg::ref_ptr<osg::Vec3Array> vertices = makeDemoPointSet(options.points);
    if (!options.quiet)
        std::printf("scene      terrain with a pond, a house, a silo and trees: %u points, made in %s\n", options.points,
                    formatSeconds(secondsSince(start)).c_str());
    double buildSeconds = 0.0;
    // The scene comes out in random order already.
    osg::ref_ptr<Cluster> root = buildTree(vertices.get(), "mtree", 2, false, true, detectProgressMode(options.quiet), buildSeconds, error);
    if (!root) return fail(error);
    if (!options.quiet)
    {
        std::printf("builder    mtree, built in %s\n", formatSeconds(buildSeconds).c_str());
        printStats(computeTreeStats(*root));
    }
    if (!saveTree(*root, tree, options.quiet, false, error)) return fail(error);
    if (!renderToFile(*root, options.settings, picture, options.quiet, error)) return fail(error);
    if (!options.quiet)
        std::printf("\nsaved the tree to %s and its picture to %s\n", treePath.c_str(), picturePath.c_str());
    return 0;
}

} // namespace yarlo_tool
