// Real frames offscreen: a single-buffered pbuffer, one thread, read back after
// every frame. Needs an X display (the test command provides one with Xvfb).
#ifndef YARLO_TESTS_FRAMEHARNESS_H
#define YARLO_TESTS_FRAMEHARNESS_H

#include <osg/Camera>
#include <osg/GraphicsContext>
#include <osg/Image>
#include <osg/Matrix>
#include <osg/Notify>
#include <osg/Viewport>
#include <osgDB/WriteFile>
#include <osgViewer/Viewer>
#include <OpenThreads/Thread>

#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace yarlo_test {

typedef std::set<std::pair<int, int> > PixelSet;

class FrameHarness
{
    public:
        FrameHarness(int width, int height):
            _width(width),
            _height(height),
            _image(new osg::Image)
        {
            osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
            traits->readDISPLAY();
            traits->setUndefinedScreenDetailsToDefaultScreen();
            traits->width = width;
            traits->height = height;
            traits->pbuffer = true;
            traits->doubleBuffer = false;
            traits->windowDecoration = false;
            traits->red = traits->green = traits->blue = 8;
            // An alpha channel under a 24-bit Xvfb screen makes X11 complain every frame.
            traits->alpha = 0;
            traits->depth = 24;
            if (!std::getenv("DISPLAY"))
            {
                _reason = "no X display (DISPLAY is unset); run the tests under xvfb-run";
                return;
            }
            {
                // The toolkit reports a failed context at WARN; the skip says it once.
                const osg::NotifySeverity level = osg::getNotifyLevel();
                osg::setNotifyLevel(osg::FATAL);
                // Now and then (about one in fifty here) a pbuffer is refused right
                // after another was released; a second try gets it.
                for (int attempt = 0; attempt < 5 && !_context; ++attempt)
                {
                    if (attempt) OpenThreads::Thread::microSleep(100000);
                    _context = osg::GraphicsContext::createGraphicsContext(traits.get());
                }
                osg::setNotifyLevel(level);
            }
            if (!_context)
            {
                _reason = std::string("no pbuffer graphics context on display ") + std::getenv("DISPLAY");
                return;
            }

            pinGraphicsDriver();

            osg::Camera* camera = _viewer.getCamera();
            camera->setGraphicsContext(_context.get());
            camera->setViewport(new osg::Viewport(0, 0, width, height));
            camera->setDrawBuffer(GL_FRONT);
            camera->setReadBuffer(GL_FRONT);
            camera->setClearColor(osg::Vec4(0, 0, 0, 1));
            camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
            camera->setProjectionMatrixAsOrtho(0, width, 0, height, -1, 1);
            camera->setViewMatrix(osg::Matrixd::identity());
            camera->setFinalDrawCallback(new ReadBack(_image.get(), width, height));
            // Frames must be drawn before frame() returns, or the read-back lags.
            _viewer.setThreadingModel(osgViewer::Viewer::SingleThreaded);
        }

        /// Empty when frames can be drawn; otherwise why not.
        const std::string& unavailableReason() const { return _reason; }

        osgViewer::Viewer& viewer() { return _viewer; }
        osg::Camera& camera() { return *_viewer.getCamera(); }
        int width() const { return _width; }
        int height() const { return _height; }

        void setScene(osg::Node* scene) { _viewer.setSceneData(scene); }

        /// Draws one frame; the image then holds its pixels.
        void frame()
        {
            if (!_viewer.isRealized()) _viewer.realize();
            _viewer.frame();
        }

        const osg::Image& image() const { return *_image; }

        /// Pixels (column, row from the bottom) with any channel above `threshold`.
        PixelSet litPixels(unsigned char threshold = 0) const
        {
            PixelSet lit;
            if (!_image->data()) return lit;
            for (int y = 0; y < _height; ++y)
                for (int x = 0; x < _width; ++x)
                {
                    const unsigned char* p = _image->data(x, y);
                    if (p[0] > threshold || p[1] > threshold || p[2] > threshold) lit.insert(std::make_pair(x, y));
                }
            return lit;
        }

        /// The window pixel that `point` falls in under the camera, or (-1, -1) outside the viewport.
        std::pair<int, int> pixelOf(const osg::Vec3d& point)
        {
            const osg::Matrixd toWindow = camera().getViewMatrix() * camera().getProjectionMatrix() *
                                          camera().getViewport()->computeWindowMatrix();
            const osg::Vec3d w = point * toWindow;
            const int x = int(std::floor(w.x())), y = int(std::floor(w.y()));
            if (x < 0 || y < 0 || x >= _width || y >= _height) return std::make_pair(-1, -1);
            return std::make_pair(x, y);
        }

        bool save(const std::string& fileName) const { return osgDB::writeImageFile(*_image, fileName); }

    private:
        /// Mesa unloads its driver when the last context goes; what the driver keeps
        /// for the whole process then looks leaked, from frames nobody can name, to
        /// the leak checker of the sanitizer build. Keeping the driver loaded until
        /// exit keeps those allocations reachable.
        static void pinGraphicsDriver()
        {
            dl_iterate_phdr([](struct dl_phdr_info* info, size_t, void*) {
                if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
                    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                return 0;
            }, nullptr);
        }

        struct ReadBack : public osg::Camera::DrawCallback
        {
            ReadBack(osg::Image* image, int width, int height): _image(image), _width(width), _height(height) {}
            void operator()(osg::RenderInfo&) const override
            {
                _image->readPixels(0, 0, _width, _height, GL_RGBA, GL_UNSIGNED_BYTE);
            }
            osg::Image* _image;
            int _width, _height;
        };

        int _width, _height;
        std::string _reason;
        osg::ref_ptr<osg::GraphicsContext> _context;
        osgViewer::Viewer _viewer;
        osg::ref_ptr<osg::Image> _image;
};

} // namespace yarlo_test

#endif
