// Offscreen rendering of a cluster tree through the library's query nodes
// under its level-of-detail scene.
#ifndef YARLO_TOOLS_RENDER_H
#define YARLO_TOOLS_RENDER_H

#include "Progress.h"

#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/FlatClusterTree>
#include <yarlo/multiresolution/PointAttributes>

#include <osg/Camera>
#include <osg/Image>
#include <osg/ref_ptr>

#include <cstdint>
#include <string>
#include <vector>

namespace yarlo_tool {

/// DEFAULT is the points' own colour when they have one, else height.
enum class ColourMode { DEFAULT, RGB, INTENSITY, CLASSIFICATION, HEIGHT, CLUSTER };

struct RenderSettings
{
    unsigned int width = 1024;
    unsigned int height = 768;
    /// Relative level of detail: 1 is the scene helper's default, 2 opens
    /// clusters at half the screen size (more points), 0.5 the opposite.
    float detail = 1.0f;
    ColourMode colour = ColourMode::DEFAULT;
    /// Pixels across a point at the centre of the view.
    float pointSize = 2.0f;
    /// Nearer points drawn larger and farther ones smaller, as 1 / distance.
    bool attenuate = true;
    /// Eye-dome lighting: outlines and depth shading from the depth buffer.
    bool edl = false;
    float edlStrength = 1.0f;
    float edlRadius = 1.4f;
    /// The axis that points up: 0 x, 1 y, 2 z.
    int up = 2;
    /// Threads loading the tiles of a pyramid; 0: as many as cores.
    unsigned int pagerThreads = 0;
    /// At most this many points a frame; 0 for no cap. A pyramid caps each
    /// tile's cloud on its own.
    unsigned int budget = 0;
    osg::Vec4 background = osg::Vec4(0.07f, 0.075f, 0.09f, 1.0f);
    /// The camera in absolute coordinates, where given; otherwise it frames
    /// every point from the south-west and above.
    bool haveEye = false, haveTarget = false;
    osg::Vec3d eye, target;
};

/// "black", "white", "grey", "#rrggbb" or "R,G,B" (0-255) into `colour`;
/// false for anything else.
bool parseColour(const std::string& text, osg::Vec4& colour);
/// "X,Y,Z" into `point`; false unless three finite numbers.
bool parsePoint(const std::string& text, osg::Vec3d& point);

/// Where the camera stands for a view of `box` (absolute coordinates).
struct CameraPlacement
{
    osg::Vec3d eye, target, up;
    double nearest = 1.0, farthest = 2.0;
};

/// The settings' eye and target where given, else `eye` and `target` (the
/// framing view); the up vector of the settings' axis (another axis when
/// looking along it) and near and far planes that hold every corner of `box`.
CameraPlacement placeCamera(const RenderSettings& settings, const osg::BoundingBoxd& box, const osg::Vec3d& eye,
                            const osg::Vec3d& target);

struct RenderOutcome
{
    osg::ref_ptr<osg::Image> image;
    std::uint64_t pointsDrawn = 0;
    double sceneSeconds = 0.0;   ///< building the query graph and colours
    double frameSeconds = 0.0;   ///< context, first frame and read-back
    std::string context;         ///< where the frame was drawn: "X display :1" or "EGL with no X server"
};

/// True when an offscreen OpenGL context can be had here, so that a
/// command can refuse before it loads or builds anything.
bool checkCanRender(std::string& error);

/// What a picture and a window of one input show: the scene the library
/// makes with the look the settings ask for, and where the camera stands.
struct ViewScene
{
    osg::ref_ptr<osg::Node> content;              ///< without eye-dome lighting
    CameraPlacement place;
    double fovy = 30.0;
    double referenceDistance = 1.0;               ///< where points are --point-size wide
    double sceneSeconds = 0.0;
    /// The state that sizes the points: the cloud's geometry's, or the pyramid root's.
    osg::ref_ptr<osg::StateSet> pointState;
    ColourMode colour = ColourMode::DEFAULT;      ///< in effect, never DEFAULT once made
    // A tree's:
    osg::ref_ptr<yarlo::multiresolution::ClusterCloud> cloud;
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<const yarlo::multiresolution::PointAttributes> attributes;
    osg::BoundingBox box;                          ///< of the vertices, from the origin
    osg::ref_ptr<osg::Array> clusterColours;       ///< kept when another mode replaced them
    // A pyramid's:
    bool pyramid = false;
    bool pyramidColoured = false;
    osg::ref_ptr<osg::Node> pyramidRoot;
};

/// The scene renderTree() draws, framed for the settings' picture size; the
/// tree is let go once the cloud is made.
bool makeTreeScene(osg::ref_ptr<yarlo::multiresolution::FlatClusterTree> tree, const RenderSettings& settings, ProgressMode mode,
                   ViewScene& view, std::string& error);
/// The scene renderPyramid() draws.
bool makePyramidScene(const std::string& rootFile, const RenderSettings& settings, ViewScene& view, std::string& error);

/// Caps every tile cloud under a pyramid's root (loaded ones: call again as
/// tiles arrive); 0 lifts the cap.
void setPyramidBudget(osg::Node& root, unsigned int budget);
/// Tiles the root pages, and how many of them are loaded.
void countTiles(osg::Node& root, unsigned int& loaded, unsigned int& tiles);

/// Point size in pixels at the reference distance, and whether it follows distance.
void setPointSize(ViewScene& view, float size, bool attenuate);
/// The colour modes the view's points can take, in the order a key steps through them.
std::vector<ColourMode> colourModesOf(const ViewScene& view);
/// Colours the view by one of colourModesOf().
void setColourMode(ViewScene& view, ColourMode mode, int up);
/// "rgb", "height", ...
const char* colourModeName(ColourMode mode);

/// Renders one frame into an image, on the X display when DISPLAY is set and
/// through EGL otherwise; false with a one-line `error` when no OpenGL context
/// can be had or the tree cannot be drawn. Shows the making of the scene with
/// its progress, then the frame's time under `label`. The tree is let go
/// once its scene is made (the scene shares its vertices and attributes).
bool renderTree(osg::ref_ptr<yarlo::multiresolution::FlatClusterTree> tree, const RenderSettings& settings,
                RenderOutcome& outcome, ProgressMode mode, const std::string& label, std::string& error);

/// `scene` under eye-dome lighting when the settings ask for it, else itself.
osg::ref_ptr<osg::Node> withEyeDomeLighting(osg::Node* scene, const RenderSettings& settings);

/// From the centre toward the eye of every picture: south-west and 32 degrees
/// above the horizon, with `up` (0 x, 1 y, 2 z) pointing up.
osg::Vec3d viewDirection(int up);
/// A camera callback that reads the finished frame into `image` (RGB, its size).
osg::ref_ptr<osg::Camera::DrawCallback> readBackInto(osg::Image* image);

/// Reads the root of a tile pyramid (root.osgb), refusing a damaged one: by
/// its checksum, or, for a root written before roots carried one, through a
/// first read in a child process of bounded memory and time.
bool readPyramidRoot(const std::string& file, osg::ref_ptr<osg::Node>& root, std::string& error);

/// Renders the root of a tile pyramid (root.osgb): frames until the toolkit's
/// pager has loaded every tile the view asks for, then reads the last one
/// back. Points are coloured by height; `pointsDrawn` counts the last frame's.
bool renderPyramid(const std::string& rootFile, const RenderSettings& settings, RenderOutcome& outcome, std::string& error);

} // namespace yarlo_tool

#endif
