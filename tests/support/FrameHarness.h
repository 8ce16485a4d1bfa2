// Real frames offscreen, one thread, read back after every frame: on the X
// display when DISPLAY is set, through EGL with no X server when it is not.
#ifndef YARLO_TESTS_FRAMEHARNESS_H
#define YARLO_TESTS_FRAMEHARNESS_H

#include <osg/Camera>
#include <osg/Image>
#include <osg/Matrix>
#include <osg/Viewport>
#include <osgDB/WriteFile>
#include <osgViewer/Viewer>

#include "OffscreenContext.h"

#include <cmath>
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
            _offscreen = yarlo_tool::createOffscreenContext(width, height, _reason);
            if (!_offscreen.context) return;
            yarlo_tool::useOffscreenContext(_viewer, _offscreen, width, height);

            osg::Camera* camera = _viewer.getCamera();
            camera->setClearColor(osg::Vec4(0, 0, 0, 1));
            camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
            camera->setProjectionMatrixAsOrtho(0, width, 0, height, -1, 1);
            camera->setViewMatrix(osg::Matrixd::identity());
            camera->setFinalDrawCallback(new ReadBack(_image.get(), width, height));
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
        yarlo_tool::OffscreenContext _offscreen;
        osgViewer::Viewer _viewer;
        osg::ref_ptr<osg::Image> _image;
};

} // namespace yarlo_test

#endif
