// OpenGL contexts for offscreen frames, with or without an X server: a GLX
// pbuffer on the X display when DISPLAY is set, otherwise an EGL pbuffer on
// Mesa's surfaceless platform, handed to the viewer as an embedded window.
#ifndef YARLO_TOOLS_OFFSCREENCONTEXT_H
#define YARLO_TOOLS_OFFSCREENCONTEXT_H

#include <osg/GraphicsContext>
#include <osg/ref_ptr>
#include <osgViewer/Viewer>

#include <string>

namespace yarlo_tool {

struct OffscreenContext
{
    /// Null when no context could be had.
    osg::ref_ptr<osg::GraphicsContext> context;
    /// The buffer frames are drawn into and read back from (GL_FRONT or GL_BACK).
    GLenum buffer = GL_FRONT;
    /// Where frames are drawn, for messages: "X display :1" or "EGL with no X server".
    std::string description;
};

/// A context for frames of `width` x `height` with 8-bit RGB (no alpha) and a
/// depth buffer of at least 24 bits (the deepest offered, on either road). With DISPLAY set it tries a pbuffer there first and
/// falls back to EGL; on failure `context` is null and `error` says why, in
/// one line that names what was tried.
OffscreenContext createOffscreenContext(int width, int height, std::string& error);

/// Makes the viewer draw with `offscreen`: its camera gets the context, the
/// viewport and the draw and read buffers, and the viewer draws on the
/// calling thread, so frames are complete (and readable) when frame() returns.
void useOffscreenContext(osgViewer::Viewer& viewer, const OffscreenContext& offscreen, int width, int height);

} // namespace yarlo_tool

#endif
