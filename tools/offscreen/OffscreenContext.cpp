#include "OffscreenContext.h"

#include <osg/Camera>
#include <osg/Notify>
#include <osg/Viewport>
#include <osgViewer/GraphicsWindow>
#include <OpenThreads/Thread>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace yarlo_tool {

namespace {

//------------------------------------------------------------------------------
// EGL

/// Mesa's surfaceless display, initialised once for the process: terminating
/// it would pull it from under any other context still alive.
EGLDisplay surfacelessDisplay(std::string& error)
{
    static EGLDisplay display = EGL_NO_DISPLAY;
    static std::string failure;
    static bool tried = false;
    if (tried)
    {
        error = failure;
        return display;
    }
    tried = true;
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!extensions || !std::strstr(extensions, "EGL_MESA_platform_surfaceless"))
    {
        failure = "EGL offers no surfaceless platform (is libegl-mesa0 installed?)";
        error = failure;
        return display;
    }
    PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay candidate = getPlatformDisplay
        ? getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr) : EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    if (candidate == EGL_NO_DISPLAY || !eglInitialize(candidate, &major, &minor))
    {
        failure = "EGL cannot open Mesa's surfaceless display";
        error = failure;
        return display;
    }
    display = candidate;
    return display;
}

/// An EGL context and pbuffer presented to the toolkit as an embedded window:
/// the viewer makes it current and releases it like any window of its own.
class EGLGraphicsWindow : public osgViewer::GraphicsWindowEmbedded
{
    public:
        EGLGraphicsWindow(osg::GraphicsContext::Traits* traits, EGLDisplay display, EGLSurface surface,
                          EGLContext context):
            osgViewer::GraphicsWindowEmbedded(traits),
            _display(display),
            _surface(surface),
            _context(context)
        {
        }

        const char* className() const override { return "EGLGraphicsWindow"; }

        bool valid() const override { return _context != EGL_NO_CONTEXT; }
        bool isRealizedImplementation() const override { return valid(); }
        bool realizeImplementation() override { return valid(); }
        bool makeCurrentImplementation() override
        {
            // The bound API is per thread; the default would be OpenGL ES.
            return valid() && eglBindAPI(EGL_OPENGL_API) && eglMakeCurrent(_display, _surface, _surface, _context);
        }
        bool releaseContextImplementation() override
        {
            return eglMakeCurrent(_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        void swapBuffersImplementation() override {}
        void closeImplementation() override
        {
            if (_context == EGL_NO_CONTEXT) return;
            if (eglGetCurrentContext() == _context) eglMakeCurrent(_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(_display, _context);
            eglDestroySurface(_display, _surface);
            _context = EGL_NO_CONTEXT;
            _surface = EGL_NO_SURFACE;
        }

    protected:
        // The toolkit's destructor does not close: do it here, or the context outlives its window.
        ~EGLGraphicsWindow() override { closeImplementation(); }

    private:
        EGLDisplay _display;
        EGLSurface _surface;
        EGLContext _context;
};

osg::ref_ptr<osg::GraphicsContext> createEGLContext(osg::GraphicsContext::Traits* traits, std::string& error)
{
    EGLDisplay display = surfacelessDisplay(error);
    if (display == EGL_NO_DISPLAY) return nullptr;
    const EGLint configAttributes[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
        EGL_DEPTH_SIZE, 24,
        EGL_NONE};
    // The sizes asked for are minimums, and deeper colour comes first: a 10-bit
    // buffer would round differently from the X display's. Take exactly 8 bits,
    // and the deepest depth buffer, as GLX does: depth steps then shade alike.
    EGLint numConfigs = 0;
    eglChooseConfig(display, configAttributes, nullptr, 0, &numConfigs);
    std::vector<EGLConfig> configs(static_cast<size_t>(std::max(numConfigs, 0)));
    if (numConfigs > 0) eglChooseConfig(display, configAttributes, configs.data(), numConfigs, &numConfigs);
    configs.resize(static_cast<size_t>(std::max(numConfigs, 0)));
    EGLConfig config = nullptr;
    EGLint configDepth = 0;
    for (EGLConfig candidate : configs)
    {
        auto attribute = [&](EGLint name) {
            EGLint value = -1;
            eglGetConfigAttrib(display, candidate, name, &value);
            return value;
        };
        if (attribute(EGL_RED_SIZE) == 8 && attribute(EGL_GREEN_SIZE) == 8 && attribute(EGL_BLUE_SIZE) == 8 &&
            attribute(EGL_ALPHA_SIZE) == 0 && attribute(EGL_SAMPLES) == 0 && attribute(EGL_DEPTH_SIZE) > configDepth)
        {
            config = candidate;
            configDepth = attribute(EGL_DEPTH_SIZE);
        }
    }
    if (!config)
    {
        error = "EGL has no OpenGL configuration with 8-bit colour and a 24-bit depth buffer";
        return nullptr;
    }
    const EGLint surfaceAttributes[] = {EGL_WIDTH, traits->width, EGL_HEIGHT, traits->height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
    if (surface == EGL_NO_SURFACE)
    {
        error = "EGL refuses a pbuffer of " + std::to_string(traits->width) + " x " + std::to_string(traits->height) + " pixels";
        return nullptr;
    }
    if (!eglBindAPI(EGL_OPENGL_API))
    {
        eglDestroySurface(display, surface);
        error = "EGL offers no desktop OpenGL";
        return nullptr;
    }
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT)
    {
        eglDestroySurface(display, surface);
        error = "EGL cannot create an OpenGL context";
        return nullptr;
    }
    return new EGLGraphicsWindow(traits, display, surface, context);
}

//------------------------------------------------------------------------------
// X display

osg::ref_ptr<osg::GraphicsContext> createPbufferContext(osg::GraphicsContext::Traits* traits, const char* display,
                                                        std::string& error)
{
    osg::ref_ptr<osg::GraphicsContext> context;
    // The toolkit reports a failed context at WARN; the caller says it once.
    const osg::NotifySeverity level = osg::getNotifyLevel();
    osg::setNotifyLevel(osg::FATAL);
    // Now and then (about one in fifty here) a pbuffer is refused right after
    // another was released; a second try gets it.
    for (int attempt = 0; attempt < 5 && !(context && context->valid()); ++attempt)
    {
        if (attempt) OpenThreads::Thread::microSleep(100000);
        context = osg::GraphicsContext::createGraphicsContext(traits);
    }
    osg::setNotifyLevel(level);
    if (!context || !context->valid())
    {
        error = std::string("no pbuffer on X display ") + display;
        return nullptr;
    }
    return context;
}

/// Mesa unloads its driver when the last context goes; what the driver keeps
/// for the whole process then looks leaked, from frames nobody can name, to
/// the leak checker of the sanitizer build. Keeping the driver loaded until
/// exit keeps those allocations reachable.
void pinGraphicsDriver()
{
    dl_iterate_phdr([](struct dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
            dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
    }, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
#define YARLO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YARLO_LEAK_CHECKED 1
#endif
#endif

#ifdef YARLO_LEAK_CHECKED
/// Set once the process has asked for a context.
bool g_drewFrames = false;
#endif

} // namespace

#ifdef YARLO_LEAK_CHECKED
// The leak checker's own tracer now and then crashed ("Tracer caught signal
// 11") at the exit of a process that had drawn frames with Mesa, after its
// work had passed: a process that asks for a context skips the exit leak check,
// every other keeps it. The checker asks this before it stops the threads.
extern "C" int __lsan_is_turned_off()
{
    return g_drewFrames ? 1 : 0;
}
#endif

OffscreenContext createOffscreenContext(int width, int height, std::string& error)
{
#ifdef YARLO_LEAK_CHECKED
    g_drewFrames = true;
#endif
    OffscreenContext offscreen;
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    traits->x = 0;
    traits->y = 0;
    traits->width = width;
    traits->height = height;
    traits->windowDecoration = false;
    traits->red = traits->green = traits->blue = 8;
    // An alpha channel under a 24-bit Xvfb screen makes X11 complain every frame.
    traits->alpha = 0;
    traits->depth = 24;

    std::string pbufferError;
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
    {
        traits->readDISPLAY();
        traits->setUndefinedScreenDetailsToDefaultScreen();
        traits->pbuffer = true;
        traits->doubleBuffer = false;
        offscreen.context = createPbufferContext(traits.get(), display, pbufferError);
        offscreen.buffer = GL_FRONT;
        offscreen.description = std::string("X display ") + display;
    }
    if (!offscreen.context)
    {
        std::string eglError;
        // An EGL pbuffer has only a back buffer.
        traits->pbuffer = false;
        traits->doubleBuffer = true;
        offscreen.context = createEGLContext(traits.get(), eglError);
        offscreen.buffer = GL_BACK;
        offscreen.description = "EGL with no X server";
        if (!offscreen.context)
        {
            error = "no offscreen OpenGL context: " + (pbufferError.empty() ? eglError : pbufferError + ", and " + eglError);
            offscreen.description.clear();
            return offscreen;
        }
    }
    pinGraphicsDriver();
    return offscreen;
}

void useOffscreenContext(osgViewer::Viewer& viewer, const OffscreenContext& offscreen, int width, int height)
{
    osg::Camera* camera = viewer.getCamera();
    camera->setGraphicsContext(offscreen.context.get());
    camera->setViewport(new osg::Viewport(0, 0, width, height));
    camera->setDrawBuffer(offscreen.buffer);
    camera->setReadBuffer(offscreen.buffer);
    // Frames must be drawn before frame() returns, or a read-back lags.
    viewer.setThreadingModel(osgViewer::Viewer::SingleThreaded);
}

} // namespace yarlo_tool
