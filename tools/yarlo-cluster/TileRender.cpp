// Pictures of tile pyramids: the root scene under the toolkit's own viewer,
// whose database pager streams the tiles in, framed from the root's summary.
#include "Render.h"
#include "OffscreenContext.h"
#include "PyramidView.h"

#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/TilePyramid>

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osg/Program>
#include <osg/Timer>
#include <osgDB/DatabasePager>
#include <osgDB/ReadFile>
#include <OpenThreads/Thread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace yarlo_tool {

namespace {

/// Size by distance and, for height, colour by the world coordinate along
/// the up axis (the tiles' vertices are tile-local); otherwise the tiles' own
/// colours. The ramp is the trees' one.
const char* const VERTEX_SHADER =
    "#version 120\n"
    "uniform mat4 osg_ViewMatrixInverse;\n"
    "uniform vec3 upAxis;\n"
    "uniform float heightMin, heightRange, pointSize, referenceDistance;\n"
    "uniform bool byHeight, attenuate;\n"
    "varying vec3 colour;\n"
    "vec3 ramp(float t) {\n"
    "    vec3 stops[6];\n"
    "    stops[0] = vec3(0.16, 0.19, 0.52); stops[1] = vec3(0.12, 0.53, 0.72); stops[2] = vec3(0.33, 0.72, 0.36);\n"
    "    stops[3] = vec3(0.93, 0.84, 0.33); stops[4] = vec3(0.80, 0.38, 0.20); stops[5] = vec3(0.97, 0.95, 0.93);\n"
    "    t = clamp(t, 0.0, 1.0) * 5.0;\n"
    "    int i = int(min(4.0, floor(t)));\n"
    "    return mix(stops[i], stops[i + 1], t - float(i));\n"
    "}\n"
    "void main() {\n"
    "    vec4 eye = gl_ModelViewMatrix * gl_Vertex;\n"
    "    vec4 world = osg_ViewMatrixInverse * eye;\n"
    "    colour = byHeight ? ramp((dot(world.xyz, upAxis) - heightMin) / heightRange) : gl_Color.rgb;\n"
    "    gl_PointSize = attenuate ? clamp(pointSize * referenceDistance / max(-eye.z, 1e-6), 1.0, 4.0 * pointSize) : pointSize;\n"
    "    gl_Position = gl_ProjectionMatrix * eye;\n"
    "}\n";
// A point comes from a single vertex, so every pixel of its square gets the same colour, unlit and
// opaque.
const char* const FRAGMENT_SHADER =
    "#version 120\n"
    "varying vec3 colour;\n"
    "void main() { gl_FragColor = vec4(colour, 1.0); }\n";

/// Caps every tile's cloud at the budget, loaded tiles included.
class SetBudget : public osg::NodeVisitor
{
    public:
        explicit SetBudget(unsigned int budget): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN), _budget(budget) {}
        void apply(osg::Group& group) override
        {
            if (yarlo::multiresolution::ClusterCloud* cloud = dynamic_cast<yarlo::multiresolution::ClusterCloud*>(&group))
                cloud->setPointBudget(_budget);
            traverse(group);
        }

    private:
        unsigned int _budget;
};

/// Counts loaded tiles and the points the last cull asked the tiles' geometries to draw.
class CountLoaded : public osg::NodeVisitor
{
    public:
        // Visiting all children ignores the distance ranges, so tiles that are in memory but not
        // selected for the current view are counted too.
        CountLoaded(): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        void apply(osg::PagedLOD& node) override
        {
            ++tiles;
            // A tile with no child yet adds to the total only, so loaded never exceeds tiles.
            loaded += node.getNumChildren() > 0 ? 1 : 0;
            // Finer tiles hang beneath coarser ones, so the count has to go on below this node.
            traverse(node);
        }

        unsigned int tiles = 0, loaded = 0;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space up front.
const bool LIMIT_ADDRESS_SPACE = false;
#else
const bool LIMIT_ADDRESS_SPACE = true;
#endif

/// Bytes of address space this process has mapped, from /proc.
std::uint64_t mappedBytes()
{
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

/// True when the toolkit's reader makes a pyramid root of `file` in a child
/// process within bounded memory and processor time: a damaged file that
/// would make it take memory without bound only ends the child.
bool readsWithinLimits(const std::string& file, std::string& error)
{
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
    {
        error = file + ": cannot read the root scene: " + std::strerror(errno);
        return false;
    }
    // A root takes a few times its file's size once read: room for far more.
    const std::uint64_t room = mappedBytes() + (std::uint64_t(512) << 20) + 64 * static_cast<std::uint64_t>(st.st_size);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
    {
        error = file + ": cannot start the root's reader: " + std::strerror(errno);
        return false;
    }
    if (child == 0)
    {
        for (int signal = 1; signal < NSIG; ++signal)
            if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
        {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = room;
        if (LIMIT_ADDRESS_SPACE) ::setrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = limit.rlim_max = 30;
        ::setrlimit(RLIMIT_CPU, &limit);
        int status = 3;
        try
        {
            osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(file);
            yarlo::multiresolution::TilePyramidSummary summary;
            if (root && yarlo::multiresolution::readTilePyramidSummary(*root, summary)) status = 0;
        }
        catch (...) { status = 4; }
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    error = file + ": the root is damaged (it has no checksum, and the toolkit's reader " +
            (WIFSIGNALED(status) ? std::string("ran past its memory or time on it (") + strsignal(WTERMSIG(status)) + ")"
                                 : std::string("did not make a pyramid's root of it")) + ")";
    return false;
}

} // namespace

bool readPyramidRoot(const std::string& file, osg::ref_ptr<osg::Node>& root, std::string& error)
{
    switch (yarlo::multiresolution::readTilePyramidRoot(file, root, error))
    {
        case yarlo::multiresolution::TILE_ROOT_INTACT: return true;
        case yarlo::multiresolution::TILE_ROOT_DAMAGED: return false;
        case yarlo::multiresolution::TILE_ROOT_UNCHECKED: break;
    }
    // A root of an earlier version: once the bounded read made a root of it,
    // this process reads it too.
    if (!readsWithinLimits(file, error)) return false;
    root = osgDB::readRefNodeFile(file);
    if (root) return true;
    error = file + ": cannot read the root scene";
    return false;
}

bool makePyramidScene(const std::string& rootFile, const RenderSettings& settings, ViewScene& view, std::string& error)
{
    const osg::Timer_t start = osg::Timer::instance()->tick();
    osg::ref_ptr<osg::Node> root;
    yarlo::multiresolution::TilePyramidSummary summary;
    if (!readPyramidRoot(rootFile, root, error)) return false;
    if (!yarlo::multiresolution::readTilePyramidSummary(*root, summary) || !summary.box.valid())
    {
        error = rootFile + ": not the root of a tile pyramid (make one with yarlo-cluster tile)";
        return false;
    }

    // The colours the pyramid can give: its tiles' own, or height.
    ColourMode mode = settings.colour;
    const bool coloured = (summary.attributes & yarlo::multiresolution::TILE_COLOUR) != 0;
    if (mode == ColourMode::DEFAULT) mode = coloured ? ColourMode::RGB : ColourMode::HEIGHT;
    if (mode == ColourMode::RGB && !coloured)
    {
        error = "cannot render: the pyramid's points have no colour; colour them by height instead";
        return false;
    }
    if (mode != ColourMode::RGB && mode != ColourMode::HEIGHT)
    {
        error = std::string("cannot render a pyramid by ") + (mode == ColourMode::CLUSTER ? "cluster" : mode == ColourMode::INTENSITY ? "intensity" : "classification") +
                " yet; colour it by rgb or height";
        return false;
    }

    // From the south-west and above, as for a single tree; the box is in
    // world coordinates, which the viewer's double-precision matrices keep.
    const int up = settings.up;
    const osg::BoundingBoxd& box = summary.box;
    const osg::Vec3d toEye = viewDirection(up);
    const double fovy = view.fovy, aspect = static_cast<double>(settings.width) / settings.height;
    const double radius = std::max(box.radius(), 1e-3);
    const double distance = radius / std::sin(osg::DegreesToRadians(fovy / 2) * std::min(1.0, aspect)) * 0.85;
    view.place = placeCamera(settings, box, box.center() + toEye * distance, box.center());

    osg::StateSet* state = root->getOrCreateStateSet();
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
    state->setMode(GL_VERTEX_PROGRAM_POINT_SIZE, osg::StateAttribute::ON);
    osg::ref_ptr<osg::Program> program = new osg::Program;
    program->addShader(new osg::Shader(osg::Shader::VERTEX, VERTEX_SHADER));
    program->addShader(new osg::Shader(osg::Shader::FRAGMENT, FRAGMENT_SHADER));
    state->setAttributeAndModes(program.get(), osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
    osg::Vec3f upAxis;
    upAxis[up] = 1.0f;
    state->addUniform(new osg::Uniform("upAxis", upAxis));
    state->addUniform(new osg::Uniform("heightMin", static_cast<float>(box._min[up])));
    state->addUniform(new osg::Uniform("heightRange", static_cast<float>(std::max(box._max[up] - box._min[up], 1e-6))));
    state->addUniform(new osg::Uniform("byHeight", mode == ColourMode::HEIGHT));
    view.referenceDistance = (view.place.target - view.place.eye).length();
    state->addUniform(new osg::Uniform("referenceDistance", static_cast<float>(view.referenceDistance)));
    view.pyramid = true;
    view.pyramidColoured = coloured;
    view.pyramidRoot = root;
    view.content = root;
    view.pointState = state;
    view.colour = mode;
    setPointSize(view, settings.pointSize, settings.attenuate);
    view.sceneSeconds = osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick());
    return true;
}

void setPyramidBudget(osg::Node& root, unsigned int budget)
{
    SetBudget visitor(budget);
    root.accept(visitor);
}

void countTiles(osg::Node& root, unsigned int& loaded, unsigned int& tiles)
{
    CountLoaded count;
    root.accept(count);
    loaded = count.loaded;
    tiles = count.tiles;
}

bool renderPyramid(const std::string& rootFile, const RenderSettings& settings, RenderOutcome& outcome, std::string& error)
{
    ViewScene view;
    if (!makePyramidScene(rootFile, settings, view, error)) return false;
    outcome.sceneSeconds = view.sceneSeconds;
    osg::Node* root = view.pyramidRoot.get();
    const CameraPlacement& place = view.place;

    const osg::Timer_t frameStart = osg::Timer::instance()->tick();
    const int width = static_cast<int>(settings.width), height = static_cast<int>(settings.height);
    OffscreenContext offscreen = createOffscreenContext(width, height, error);
    if (!offscreen.context) return false;
    outcome.context = offscreen.description;

    const double fovy = view.fovy, aspect = static_cast<double>(width) / height;
    osgViewer::Viewer viewer;
    useOffscreenContext(viewer, offscreen, width, height);
    osg::Camera* camera = viewer.getCamera();
    camera->setClearColor(settings.background);
    camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    camera->setProjectionMatrixAsPerspective(fovy, aspect, place.nearest, place.farthest);
    camera->setViewMatrixAsLookAt(place.eye, place.target, place.up);
    // --detail as for a tree: tiles and the clusters inside them open at 1 / detail of their pixel size.
    if (settings.detail > 0) camera->setLODScale(1.0f / settings.detail);
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGB, GL_UNSIGNED_BYTE);
    camera->setFinalDrawCallback(readBackInto(image.get()));
    osg::ref_ptr<osg::Node> scene = withEyeDomeLighting(root, settings);
    const std::string threads = setUpPagerThreads(viewer, settings.pagerThreads);
    viewer.setSceneData(scene.get());
    viewer.realize();
    if (!viewer.isRealized())
    {
        error = "cannot render: the OpenGL context (" + offscreen.description + ") could not be made current";
        return false;
    }
    // Until the pager has nothing left to load for this view, or ten minutes.
    osgDB::DatabasePager* pager = viewer.getDatabasePager();
    int idle = 0;
    unsigned int frames = 0;
    SetBudget budget(settings.budget);
    while (idle < 3 && osg::Timer::instance()->delta_s(frameStart, osg::Timer::instance()->tick()) < 600.0)
    {
        // Tiles loaded since the last frame get the cap too.
        if (settings.budget > 0) root->accept(budget);
        viewer.frame();
        ++frames;
        idle = pager && pager->getRequestsInProgress() ? 0 : idle + 1;
        if (idle == 0) OpenThreads::Thread::microSleep(1000);
    }
    // One more frame, counted: what the picture shows.
    osg::ref_ptr<CountDrawn> drawn = new CountDrawn;
    countDrawnPoints(*root, drawn.get());
    if (settings.budget > 0) root->accept(budget);
    viewer.frame();
    outcome.pointsDrawn = drawn->points;
    outcome.frameSeconds = osg::Timer::instance()->delta_s(frameStart, osg::Timer::instance()->tick());
    CountLoaded count;
    root->accept(count);
    outcome.context += ", " + threads + ", " + std::to_string(count.loaded) + " of " + std::to_string(count.tiles) + " tiles loaded in " +
                       std::to_string(frames) + " frames";
    if (idle < 3) outcome.context += " (the pager was still loading)";
    outcome.image = image;
    return true;
}

} // namespace yarlo_tool
