// yarlo-cluster view: a window over a tree, a point set or a pyramid, with
// the scene render draws, a trackball, keys for the look, and a corner line.
#include "ClusterFile.h"
#include "Commands.h"
#include "PointSetReader.h"
#include "Progress.h"
#include "PyramidView.h"
#include "Render.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/EyeDomeLighting>
#include <yarlo/multiresolution/FlatClusterTree>

#include <osg/Geode>
#include <osg/Timer>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>
#include <osgGA/GUIEventHandler>
#include <osgGA/TrackballManipulator>
#include <osgText/Text>
#include <osgViewer/Viewer>

#include <algorithm>
#include <cstdio>
#include <ostream>

using yarlo::multiresolution::FlatClusterTree;

namespace yarlo_tool {

namespace {

/// Times the cull traversal below it, for the corner line.
class CullTimer : public osg::NodeCallback
{
    public:
        // The call to traverse is what carries the cull on to the children; without it nothing
        // below the node would be drawn. The two ticks around it measure the cull of the whole
        // subtree, not of this node alone.
        void operator()(osg::Node* node, osg::NodeVisitor* nv) override
        {
            const osg::Timer_t start = osg::Timer::instance()->tick();
            traverse(node, nv);
            milliseconds = osg::Timer::instance()->delta_m(start, osg::Timer::instance()->tick());
        }

        // Holds the time of the latest cull and stays 0 until the first one. runView reads it
        // between frames, which needs no lock because the viewer runs single threaded.
        double milliseconds = 0.0;
};

/// What the keys change, and the corner line that tells it.
class ViewControls : public osgGA::GUIEventHandler
{
    public:
        // The view and the settings are kept by reference, so both must outlive this handler, and
        // every key press writes into the caller's own objects. `top` must already hold the child
        // that matches settings.edl.
        ViewControls(ViewScene& view, RenderSettings& settings, osg::Group* top, osg::Node* plain, osg::Node* shaded):
            _view(view), _settings(settings), _top(top), _plain(plain), _shaded(shaded)
        {
        }

        // Returning true marks a key as used. Everything else gets false and stays available to
        // others, such as the trackball for space and the viewer for Esc.
        bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter&) override
        {
            if (ea.getEventType() != osgGA::GUIEventAdapter::KEYDOWN) return false;
            switch (ea.getKey())
            {
                case 'c': nextColour(); return true;
                case 'e': toggleEyeDomeLighting(); return true;
                // The two factors are reciprocal, so a step up and a step down cancel out unless a
                // limit was hit: 4 becomes 5 and then 4 again. '=' is accepted because it shares a
                // key with '+' on many keyboards.
                case '+': case '=': resize(1.25f); return true;
                case '-': resize(0.8f); return true;
                case 'b': budget(false); return true;
                case 'B': budget(true); return true;
                default: return false;
            }
        }

        // Steps through the modes this view offers and wraps from the last to the first. A current
        // mode that is not in the list also leads to the first. The list must not be empty, since
        // front() is then undefined.
        void nextColour()
        {
            const std::vector<ColourMode> modes = colourModesOf(_view);
            auto at = std::find(modes.begin(), modes.end(), _view.colour);
            const ColourMode next = at == modes.end() || at + 1 == modes.end() ? modes.front() : *(at + 1);
            setColourMode(_view, next, _settings.up);
        }

        void toggleEyeDomeLighting()
        {
            _settings.edl = !_settings.edl;
            // The setting has already been flipped here, so the old child, which replaceChild
            // takes first, is the one for the opposite state: switching on takes out _plain and
            // puts in _shaded.
            _top->replaceChild(_settings.edl ? _plain.get() : _shaded.get(), _settings.edl ? _shaded.get() : _plain.get());
        }

        void resize(float factor)
        {
            // Keeps the size within 1 to 16 pixels, the range --point-size accepts. From 14 a step
            // up gives 17.5, cut to 16, and the next step down gives 12.8.
            _settings.pointSize = std::min(16.0f, std::max(1.0f, _settings.pointSize * factor));
            setPointSize(_view, _settings.pointSize, _settings.attenuate);
        }

        /// Halves the budget (from every point to a million first), or doubles it; past the cloud's size, no cap.
        void budget(bool more)
        {
            unsigned int& b = _settings.budget;
            // 0 stands for no cap, so doubling leaves it at 0. Values above 2^30 also turn into 0,
            // before a later doubling could overflow 32 bits: 2^30 itself still doubles to 2^31,
            // and the next press removes the cap.
            if (more) b = b == 0 || b > (1u << 30) ? 0 : b * 2;
            else b = b == 0 ? 1000000u : std::max(1000u, b / 2);
            applyBudget();
        }

        // Hands the current budget to whichever kind of scene is loaded. Besides the keys, runView
        // calls it once before the first frame and, for a capped pyramid, on every frame.
        void applyBudget()
        {
            if (_view.pyramid) setPyramidBudget(*_view.pyramidRoot, _settings.budget);
            else _view.cloud->setPointBudget(_settings.budget);
        }

        ViewScene& _view;
        RenderSettings& _settings;
        osg::ref_ptr<osg::Group> _top;
        // These references keep both versions alive while just one of them is attached to _top;
        // the detached one would otherwise be deleted on a swap.
        osg::ref_ptr<osg::Node> _plain, _shaded;
};

/// A text line in the window's lower left corner, over the scene.
osg::ref_ptr<osg::Camera> cornerText(osgText::Text* text, int width, int height)
{
    osg::ref_ptr<osg::Camera> hud = new osg::Camera;
    // One unit is one pixel of the window's starting size, so the text position of 8, 8 below lies
    // 8 pixels in from the lower left corner.
    hud->setProjectionMatrixAsOrtho2D(0, width, 0, height);
    // An absolute frame ignores the scene camera's matrices, so the line stays in place while the
    // trackball moves the view.
    hud->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    hud->setViewMatrix(osg::Matrix::identity());
    // Only depth is cleared: the scene's colours stay as the backdrop, while its depths can no
    // longer hide the text.
    hud->setClearMask(GL_DEPTH_BUFFER_BIT);
    hud->setRenderOrder(osg::Camera::POST_RENDER);
    hud->setAllowEventFocus(false);
    text->setCharacterSize(15.0f);
    text->setPosition(osg::Vec3(8.0f, 8.0f, 0.0f));
    text->setColor(osg::Vec4(0.95f, 0.95f, 0.7f, 1.0f));
    text->setBackdropType(osgText::Text::OUTLINE);
    // runView changes the text after each frame. Dynamic variance tells the toolkit so, which
    // matters if the viewer is ever given a threaded model.
    text->setDataVariance(osg::Object::DYNAMIC);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(text);
    geode->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    hud->addChild(geode.get());
    return hud;
}

/// Writes the frame read back into `file` through a checked stream.
bool writeScreenshot(const osg::Image& image, PendingFile& file, std::string& error)
{
    osgDB::ReaderWriter* png = osgDB::Registry::instance()->getReaderWriterForExtension("png");
    // The picture goes through the descriptor the pending file already holds, so the plug-in gets
    // a stream and never opens a path itself.
    CheckedFileBuffer buffer(file.descriptor());
    std::ostream out(&buffer);
    osgDB::ReaderWriter::WriteResult w = png ? png->writeImage(image, out, nullptr)
                                             : osgDB::ReaderWriter::WriteResult(osgDB::ReaderWriter::WriteResult::FILE_NOT_HANDLED);
    // Finishing comes before the checks because a write error, such as a full disk, may show up
    // only when the last buffered bytes go out.
    const bool flushed = buffer.finish();
    // Each test covers a different failure: the buffer, its final flush, the plug-in's result and
    // the stream. The byte count catches a plug-in that reports success without writing anything.
    if (buffer.failed() || !flushed || !w.success() || !out || buffer.written() == 0)
    {
        error = file.target() + ": cannot write the screenshot: " +
                (buffer.failed() ? buffer.failureText() : w.message().empty() ? w.statusMessage() : w.message());
        return false;
    }
    return file.commit(error);
}

} // namespace

// Checks the screenshot target, loads or builds the scene, sets up the window and then runs the
// frame loop. The settings copy, the view and the handler share state throughout, so the locals
// must stay alive until the viewer is gone.
int runView(const ViewOptions& options)
{
    std::string error;
    PendingFile screenshot;
    // These checks come before the input is read, so a wrong extension or a missing plug-in is
    // reported at once and not after a long build.
    if (!options.screenshot.empty())
    {
        if (osgDB::getLowerCaseFileExtension(options.screenshot) != "png") return fail(options.screenshot + ": the screenshot must be a .png file");
        if (!osgDB::Registry::instance()->getReaderWriterForExtension("png"))
            return fail("cannot write PNG: the toolkit's png plug-in (osgdb_png) is not installed");
        if (!screenshot.create(options.screenshot, error, {options.input})) return fail(error);
    }

    RenderSettings settings = options.settings;
    const ProgressMode mode = detectProgressMode(options.quiet);
    ViewScene view;
    const std::string ext = osgDB::getLowerCaseFileExtension(options.input);
    if (ext == "osgb")
    {
        if (!makePyramidScene(options.input, settings, view, error)) return fail(error);
    }
    else
    {
        osg::ref_ptr<FlatClusterTree> tree;
        if (isClusterFileName(options.input))
        {
            if (!loadClusterFile(options.input, tree, mode, error)) return fail(error);
            // Up axes are numbered 0 for x, 1 for y and 2 for z. A guess means z for trees and for
            // plain points, and y for meshes.
            if (options.guessUp) settings.up = 2;
        }
        else
        {
            PointSetResult points = readPointSet(options.input);
            if (!points.ok()) return fail(points.error);
            if (options.guessUp) settings.up = points.mesh ? 1 : 2;
            osg::ref_ptr<yarlo::multiresolution::PointAttributes> attributes = new yarlo::multiresolution::PointAttributes;
            attributes->setOrigin(points.origin);
            attributes->setColours(points.colours.get());
            attributes->setIntensities(points.intensities.get());
            attributes->setClassifications(points.classifications.get());
            // Points and attributes are shuffled in one call so that each colour, intensity and
            // class stays with its point. It must come before the build, as the insertion order
            // shapes the tree: rows of a scan taken in file order would make it deep.
            yarlo::multiresolution::shuffleForInsertion(*points.vertices, attributes.get());
            osg::ref_ptr<CallbackProgress> progress = new CallbackProgress(mode, "building (mtree)", "steps");
            tree = FlatClusterTree::buildMTree(points.vertices.get(), attributes->empty() ? nullptr : attributes.get(), progress.get());
            progress->finish();
            if (!tree) return fail(options.input + ": the tree cannot be built of its points");
        }
        if (!makeTreeScene(std::move(tree), settings, mode, view, error)) return fail(error);
    }

    // The scene with and without eye-dome lighting, swapped by a key.
    osg::ref_ptr<CullTimer> cullTimer = new CullTimer;
    view.content->addCullCallback(cullTimer.get());
    // The shaded version is built even without --edl, so that the key has something to swap in.
    // The flag is forced on in a copy, which leaves the user's real choice in `settings`.
    RenderSettings shadedSettings = settings;
    shadedSettings.edl = true;
    osg::ref_ptr<osg::Node> shaded = withEyeDomeLighting(view.content.get(), shadedSettings);
    osg::ref_ptr<osg::Group> top = new osg::Group;
    // The first child must agree with settings.edl, since toggleEyeDomeLighting works out from
    // that flag which child to replace.
    top->addChild(settings.edl ? shaded.get() : view.content.get());

    const int width = static_cast<int>(settings.width), height = static_cast<int>(settings.height);
    osgViewer::Viewer viewer;
    viewer.setUpViewInWindow(40, 40, width, height);
    // With one thread, cull and draw are over when frame() returns, so the loop can read the
    // timer, count points and change the text without locks.
    viewer.setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    osg::Camera* camera = viewer.getCamera();
    camera->setClearColor(settings.background);
    // Leaf clusters far away are small on screen but still hold the only copy of their points.
    camera->setCullingMode(camera->getCullingMode() & ~osg::CullSettings::SMALL_FEATURE_CULLING);
    camera->setComputeNearFarMode(osg::CullSettings::COMPUTE_NEAR_FAR_USING_BOUNDING_VOLUMES);
    // The cast keeps the aspect ratio from being an integer division, which would turn 800 by 600
    // into 1. The near and far planes are starting values, as the near/far mode set above
    // recomputes them during cull.
    camera->setProjectionMatrixAsPerspective(view.fovy, static_cast<double>(width) / height, view.place.nearest, view.place.farthest);
    // A smaller LOD scale opens finer tiles sooner, hence the reciprocal: a detail of 2 gives a
    // scale of 0.5.
    if (settings.detail > 0 && view.pyramid) camera->setLODScale(1.0f / settings.detail);

    osg::ref_ptr<osgText::Text> line = new osgText::Text;
    osg::ref_ptr<osg::Group> root = new osg::Group;
    root->addChild(top.get());
    root->addChild(cornerText(line.get(), width, height).get());
    viewer.setSceneData(root.get());

    osg::ref_ptr<osgGA::TrackballManipulator> trackball = new osgGA::TrackballManipulator;
    // Passing false stops the viewer from moving to the manipulator's own home. The place worked
    // out for the scene is then set twice: as the present view, and as the home that space returns
    // to.
    viewer.setCameraManipulator(trackball.get(), false);
    trackball->setTransformation(view.place.eye, view.place.target, view.place.up);
    trackball->setHomePosition(view.place.eye, view.place.target, view.place.up);
    osg::ref_ptr<ViewControls> controls = new ViewControls(view, settings, top.get(), view.content.get(), shaded.get());
    viewer.addEventHandler(controls.get());
    if (view.pyramid) setUpPagerThreads(viewer, settings.pagerThreads);
    controls->applyBudget();

    viewer.realize();
    // realize() returns nothing, so a window that could not be opened shows only in this test.
    if (!viewer.isRealized())
        return fail("cannot open a window: no X display (is DISPLAY set? for scripts, run it under xvfb-run)");
    if (!options.quiet)
        std::printf("view       %s: drag to turn, right-drag or wheel to zoom, middle-drag to move; c colour, e eye-dome lighting, "
                    "+ - point size, b B budget, space home, Esc quit\n", options.input.c_str());

    osg::ref_ptr<CountDrawn> drawn = new CountDrawn;
    osg::ref_ptr<osg::Image> image;
    unsigned int frames = 0;
    while (!viewer.done() && (options.frames == 0 || frames < options.frames))
    {
        // `frames` counts the finished frames, so with --frames 5 the last one is met at 4, and
        // with --frames 1 at once.
        const bool last = options.frames != 0 && frames + 1 == options.frames;
        if (last && !options.screenshot.empty())
        {
            image = new osg::Image;
            image->allocateImage(width, height, 1, GL_RGB, GL_UNSIGNED_BYTE);
            // The callback must be in place before frame() draws. Setting it for the last frame
            // alone spares the others the cost of reading back, and `image` stays null if the
            // window is closed early.
            camera->setFinalDrawCallback(readBackInto(image.get()));
        }
        // Tiles loaded since the last frame are counted and capped too.
        drawn->points = 0;
        countDrawnPoints(*view.content, drawn.get());
        if (view.pyramid && settings.budget > 0) controls->applyBudget();
        viewer.frame();
        ++frames;
        char text[256];
        std::string tiles;
        if (view.pyramid)
        {
            unsigned int loaded = 0, all = 0;
            countTiles(*view.pyramidRoot, loaded, all);
            tiles = "   " + std::to_string(loaded) + " of " + std::to_string(all) + " tiles loaded";
        }
        std::snprintf(text, sizeof(text), "%llu points drawn%s   cull %.2f ms   %s%s   budget %s", static_cast<unsigned long long>(drawn->points),
                      tiles.c_str(), cullTimer->milliseconds, colourModeName(view.colour), settings.edl ? ", eye-dome" : "",
                      settings.budget ? std::to_string(settings.budget).c_str() : "none");
        // The cull time is known only after frame(), so the window shows each line one frame
        // later.
        line->setText(text);
    }
    if (image.valid())
    {
        if (!writeScreenshot(*image, screenshot, error)) return fail(error);
        if (!options.quiet) std::printf("screenshot %s (%dx%d, after %u frames; %s)\n", screenshot.target().c_str(), width, height, frames, line->getText().createUTF8EncodedString().c_str());
    }
    return 0;
}

} // namespace yarlo_tool
