// Drives a camera from the overview of a make_terrain pyramid down to street
// level, holds it there until the view is at full detail, then walks along
// the street; offscreen (EGL without an X server), as `render` draws.
//   street_view ROOT [--threads N] [--width W] [--height H] [--timeout S] [--png PREFIX]
// --threads 0 (the default) keeps the toolkit's own pager threads. fg_1s is
// the lit share of the picture's lower third one second after arriving (or
// at full detail, when that came first).
// STREET_STEPS=N walks N frames (200). Prints one line of name=value figures for bench_street.sh to tabulate.
#include "OffscreenContext.h"
#include "PointSize.h"
#include "PyramidView.h"
#include "../tile/Terrain.h"

#include <yarlo/multiresolution/TilePyramid>

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osg/Timer>
#include <osgDB/DatabasePager>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Every tile the pager reads gets the counting callback before it is merged;
/// also notes the threads that read.
class CountingReads : public osgDB::Registry::ReadFileCallback
{
    public:
        osgDB::ReaderWriter::ReadResult readNode(const std::string& file, const osgDB::Options* options) override
        {
            osgDB::ReaderWriter::ReadResult result = osgDB::Registry::ReadFileCallback::readNode(file, options);
            if (result.getNode()) yarlo_tool::countDrawnPoints(*result.getNode(), count.get());
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++reads;
            return result;
        }

        osg::ref_ptr<yarlo_tool::CountDrawn> count = new yarlo_tool::CountDrawn;
        std::mutex mutex;
        std::set<std::thread::id> threads;
        unsigned int reads = 0;
};

/// Per frame: the tiles the cull reached, and those of them not loaded yet.
unsigned int g_reached = 0, g_waiting = 0;

class NoteReached : public osg::NodeCallback
{
    public:
        void operator()(osg::Node* node, osg::NodeVisitor* nv) override
        {
            ++g_reached;
            if (static_cast<osg::Group*>(node)->getNumChildren() == 0) ++g_waiting;
            traverse(node, nv);
        }
};

class TileWalk : public osg::NodeVisitor
{
    public:
        TileWalk(): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        void apply(osg::PagedLOD& node) override
        {
            tiles.push_back(&node);
            traverse(node);
        }
        std::vector<osg::PagedLOD*> tiles;
};

/// Reads the frame back when asked.
struct ReadBack : public osg::Camera::DrawCallback
{
    void operator()(osg::RenderInfo&) const override
    {
        if (wanted) image->readPixels(0, 0, image->s(), image->t(), GL_RGB, GL_UNSIGNED_BYTE);
    }
    osg::ref_ptr<osg::Image> image = new osg::Image;
    mutable bool wanted = false;
};

const unsigned char CLEAR[3] = {18, 19, 23};

/// Lit pixels in rows [0, rows) from the bottom, and their count.
std::uint64_t litPixels(const osg::Image& image, int rows)
{
    std::uint64_t lit = 0;
    for (int y = 0; y < rows; ++y)
    {
        const unsigned char* p = image.data(0, y);
        for (int x = 0; x < image.s(); ++x, p += 3)
            lit += (std::abs(p[0] - CLEAR[0]) > 2 || std::abs(p[1] - CLEAR[1]) > 2 || std::abs(p[2] - CLEAR[2]) > 2) ? 1 : 0;
    }
    return lit;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: street_view ROOT [--threads N] [--width W] [--height H] [--timeout S] [--png PREFIX]\n");
        return 2;
    }
    unsigned int threads = 0;
    int width = 1280, height = 720;
    double timeout = 180.0;
    std::string png;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string o = argv[i];
        if (o == "--threads") threads = static_cast<unsigned int>(std::atoi(argv[i + 1]));
        else if (o == "--width") width = std::atoi(argv[i + 1]);
        else if (o == "--height") height = std::atoi(argv[i + 1]);
        else if (o == "--timeout") timeout = std::atof(argv[i + 1]);
        else if (o == "--png") png = argv[i + 1];
        else { std::fprintf(stderr, "unknown option %s\n", o.c_str()); return 2; }
    }

    osg::ref_ptr<CountingReads> reads = new CountingReads;
    osgDB::Registry::instance()->setReadFileCallback(reads.get());
    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(argv[1]);
    yarlo::multiresolution::TilePyramidSummary summary;
    if (!root || !yarlo::multiresolution::readTilePyramidSummary(*root, summary) || !summary.box.valid())
    {
        std::fprintf(stderr, "%s: not the root of a tile pyramid\n", argv[1]);
        return 1;
    }
    TileWalk walk;
    root->accept(walk);
    osg::ref_ptr<NoteReached> note = new NoteReached;
    for (osg::PagedLOD* p : walk.tiles) p->setCullCallback(note.get());

    std::string error;
    yarlo_tool::OffscreenContext offscreen = yarlo_tool::createOffscreenContext(width, height, error);
    if (!offscreen.context) { std::fprintf(stderr, "%s\n", error.c_str()); return 1; }
    osgViewer::Viewer viewer;
    yarlo_tool::useOffscreenContext(viewer, offscreen, width, height);
    osg::Camera* camera = viewer.getCamera();
    camera->setClearColor(osg::Vec4(0.07f, 0.075f, 0.09f, 1));
    camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    const double aspect = static_cast<double>(width) / height;
    camera->setProjectionMatrixAsPerspective(50.0, aspect, 0.5, 5000.0);
    osg::ref_ptr<ReadBack> readBack = new ReadBack;
    readBack->image->allocateImage(width, height, 1, GL_RGB, GL_UNSIGNED_BYTE);
    camera->setFinalDrawCallback(readBack.get());

    // The overview as `render` frames it, and a street across the terrain.
    const osg::BoundingBoxd& box = summary.box;
    const double radius = box.radius();
    // From the south-west and 32 degrees up, as render frames a pyramid.
    const double azimuth = osg::DegreesToRadians(-125.0), elevation = osg::DegreesToRadians(32.0);
    const osg::Vec3d toEye(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
    const double overviewDistance = radius / std::sin(osg::DegreesToRadians(25.0) * std::min(1.0, aspect)) * 0.85;
    const osg::Vec3d overviewEye = box.center() + toEye * overviewDistance, overviewCentre = box.center();
    auto streetEye = [&](double x) { return osg::Vec3d(x, 500.0, terrainHeight(x, 500.0) + 1.7); };
    auto streetAhead = [&](const osg::Vec3d& eye) { return eye + osg::Vec3d(1.0, 0.0, -0.06); };
    // A root of its own look keeps it; an older one gets the same: unlit,
    // 2 pixels at the overview's distance, sized as 1 / distance.
    if (!root->getStateSet())
    {
        osg::StateSet* state = root->getOrCreateStateSet();
        state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        state->setAttributeAndModes(yarlo_tool::distanceAttenuatedPoint(2.0f, overviewDistance).get());
    }
    const std::string threadText = threads ? yarlo_tool::setUpPagerThreads(viewer, threads) : "toolkit default";

    viewer.setSceneData(root.get());
    viewer.realize();
    if (!viewer.isRealized()) { std::fprintf(stderr, "cannot realize the viewer\n"); return 1; }
    osgDB::DatabasePager* pager = viewer.getDatabasePager();

    osg::Timer* timer = osg::Timer::instance();
    const osg::Timer_t start = timer->tick();
    auto frame = [&](const osg::Vec3d& eye, const osg::Vec3d& centre, bool read) {
        camera->setViewMatrixAsLookAt(eye, centre, osg::Vec3d(0, 0, 1));
        reads->count->points = 0;
        g_reached = g_waiting = 0;
        readBack->wanted = read;
        const osg::Timer_t t0 = timer->tick();
        viewer.frame();
        return timer->delta_m(t0, timer->tick());
    };

    // A first frame of the overview, then down to the street in two seconds
    // however long the frames take, as a user would fly.
    const double startX = 150.0, descent = 2.0;
    std::vector<double> descentMs;
    frame(overviewEye, overviewCentre, false);
    const osg::Timer_t descending = timer->tick();
    for (double t = 0.0; t < 1.0;)
    {
        t = std::min(1.0, timer->delta_s(descending, timer->tick()) / descent);
        const double s = t * t * (3 - 2 * t);
        const osg::Vec3d eye = overviewEye * (1 - s) + streetEye(startX) * s;
        const osg::Vec3d centre = overviewCentre * (1 - s) + streetAhead(streetEye(startX)) * s;
        descentMs.push_back(frame(eye, centre, false));
    }

    // Held at street level until every tile the view reaches is loaded.
    const osg::Timer_t arrived = timer->tick();
    const osg::Vec3d eye = streetEye(startX), centre = streetAhead(eye);
    double foreground1s = -1.0, fullSeconds = -1.0;
    unsigned int heldFrames = 0, tilesReached = 0;
    std::uint64_t fullPoints = 0, fullLit = 0;
    bool pngWritten = false;
    while (timer->delta_s(arrived, timer->tick()) < timeout)
    {
        const bool atOne = foreground1s < 0.0 && timer->delta_s(arrived, timer->tick()) >= 1.0;
        frame(eye, centre, true);
        ++heldFrames;
        if (atOne)
        {
            foreground1s = static_cast<double>(litPixels(*readBack->image, height / 3)) / (static_cast<double>(width) * (height / 3));
            if (!png.empty()) osgDB::writeImageFile(*readBack->image, png + "-1s.png");
        }
        if (g_waiting == 0 && g_reached > 0)
        {
            fullSeconds = timer->delta_s(arrived, timer->tick());
            fullPoints = reads->count->points;
            fullLit = litPixels(*readBack->image, height);
            if (foreground1s < 0.0)
                foreground1s = static_cast<double>(litPixels(*readBack->image, height / 3)) / (static_cast<double>(width) * (height / 3));
            tilesReached = g_reached;
            if (!png.empty()) pngWritten = osgDB::writeImageFile(*readBack->image, png + "-full.png");
            break;
        }
    }
    const double sinceStart = timer->delta_s(start, timer->tick());
    unsigned int loaded = 0;
    for (osg::PagedLOD* p : walk.tiles) loaded += p->getNumChildren() > 0 ? 1 : 0;

    // Along the street, 0.25 m a frame.
    std::vector<double> walkMs, walkPoints;
    unsigned int walkFull = 0;
    const int steps = std::getenv("STREET_STEPS") ? std::max(1, std::atoi(std::getenv("STREET_STEPS"))) : 200;
    for (int f = 1; f <= steps; ++f)
    {
        const osg::Vec3d e = streetEye(startX + 0.25 * f);
        walkMs.push_back(frame(e, streetAhead(e), false));
        walkPoints.push_back(static_cast<double>(reads->count->points));
        walkFull += g_waiting == 0 ? 1 : 0;
    }
    unsigned int loadedEnd = 0;
    for (osg::PagedLOD* p : walk.tiles) loadedEnd += p->getNumChildren() > 0 ? 1 : 0;

    std::lock_guard<std::mutex> lock(reads->mutex);
    std::printf("full_s=%.3f from_start_s=%.3f held_frames=%u fg_1s=%.3f tiles=%zu reached=%u loaded=%u points=%llu lit=%llu "
                "ppp=%.3f descent_ms=%.1f walk_ms=%.1f walk_p95_ms=%.1f walk_full=%.2f walk_points=%.0f loaded_end=%u "
                "reads=%u reader_threads=%zu pager=\"%s\" precompile=%d png=%d\n",
                fullSeconds, sinceStart, heldFrames, foreground1s, walk.tiles.size(), tilesReached, loaded,
                static_cast<unsigned long long>(fullPoints), static_cast<unsigned long long>(fullLit),
                fullLit ? static_cast<double>(fullPoints) / fullLit : 0.0, median(descentMs), median(walkMs),
                quantile(walkMs, 0.95), static_cast<double>(walkFull) / steps, median(walkPoints), loadedEnd, reads->reads,
                reads->threads.size(), threadText.c_str(), pager && pager->getDoPreCompile() ? 1 : 0, pngWritten ? 1 : 0);
    return fullSeconds < 0.0 ? 3 : 0;
}
