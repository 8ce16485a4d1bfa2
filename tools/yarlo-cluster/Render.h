// Offscreen rendering of a cluster tree through the library's query nodes
// under its level-of-detail scene.
#ifndef YARLO_TOOLS_RENDER_H
#define YARLO_TOOLS_RENDER_H

#include "Progress.h"

#include <yarlo/multiresolution/Cluster>

#include <osg/Camera>
#include <osg/Image>
#include <osg/ref_ptr>

#include <cstdint>
#include <string>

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
};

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

/// Renders one frame into an image, on the X display when DISPLAY is set and
/// through EGL otherwise; false with a one-line `error` when no OpenGL context
/// can be had or the tree cannot be drawn. Shows the making of the scene with
/// its progress, then the frame's time under `label`.
bool renderTree(yarlo::multiresolution::Cluster& root, const RenderSettings& settings, RenderOutcome& outcome,
                ProgressMode mode, const std::string& label, std::string& error);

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
