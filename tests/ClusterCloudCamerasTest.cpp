// One cloud culled for several cameras: one after another and from several
// threads at once, each camera drawing its own view's list.
#include "CullHarness.h"
#include "FrameHarness.h"
#include "TestSupport.h"

#include <yarlo/multiresolution/ClusterCloud>

#include <osg/BufferObject>
#include <osg/Camera>
#include <osg/Image>
#include <osgUtil/GLObjectsVisitor>
#include <osgUtil/IncrementalCompileOperation>
#include <osgViewer/Viewer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace yarlo::multiresolution;
using yarlo_test::CullHarness;
using yarlo_test::Indices;
using yarlo_test::pointList;

namespace {

typedef std::vector<Indices> Lists;

/// Terrain in a balanced tree, and eyes around it that see different parts.
class CamerasFixture : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            vertices = new osg::Vec3Array;
            yarlo_test::makeTerrain(20000, *vertices, nullptr);
            tree = yarlo_test::makeBalancedTree(vertices.get(), 8);
        }

        static osg::Vec3d eye(int k)
        {
            static const osg::Vec3d eyes[] = {
                {100, -60, 70}, {100, -300, 250}, {30, 20, 15}, {100, -1400, 900}, {180, 150, 30}, {260, 100, 40},
            };
            return eyes[k % 6];
        }
        static const int EYES = 6;

        /// What one camera alone draws from each eye: a cloud of its own, culled
        /// from one harness at a time.
        std::vector<Indices> alone(const ClusterCloudSettings& settings = ClusterCloudSettings())
        {
            osg::ref_ptr<ClusterCloud> single = createClusterCloud(tree.get(), 0, settings);
            std::vector<Indices> lists;
            for (int k = 0; k < EYES; ++k)
            {
                CullHarness harness;
                harness.lookAt(eye(k), osg::Vec3d(100, 100, 0));
                harness.cull(*single);
                lists.push_back(pointList(*single->getGeometry()));
            }
            return lists;
        }

        osg::ref_ptr<osg::Vec3Array> vertices;
        osg::ref_ptr<Cluster> tree;
};

/// A harness culling for a camera of its own.
struct CameraCull
{
    CameraCull(): camera(new osg::Camera) { harness.setCamera(camera.get()); }
    osg::ref_ptr<osg::Camera> camera;
    CullHarness harness;
};

// Two cameras culled one after the other, as a viewer culls two slave cameras
// or a camera and a render-to-texture camera: each keeps the list of its own
// view until its draw, whatever the other culled since.
TEST_F(CamerasFixture, CamerasCulledInTurnEachKeepTheirOwnList)
{
    ClusterCloudSettings budgeted;
    budgeted.pointBudget = 3000;
    for (const ClusterCloudSettings& settings : {ClusterCloudSettings(), budgeted})
    {
        SCOPED_TRACE(settings.pointBudget ? "with a budget" : "without a budget");
        const std::vector<Indices> expected = alone(settings);
        for (int k = 0; k < EYES; ++k) ASSERT_FALSE(expected[k].empty()) << "eye " << k << " sees nothing";
        osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get(), 0, settings);
        CameraCull cameras[2];
        // Moving apart, standing still, sharing a view, and moving again.
        const int views[][2] = {{0, 1}, {0, 1}, {2, 1}, {3, 3}, {3, 4}, {5, 0}, {5, 0}, {1, 2}};
        for (const auto& v : views)
        {
            SCOPED_TRACE(::testing::Message() << "eyes " << v[0] << " and " << v[1]);
            for (int c = 0; c < 2; ++c)
            {
                cameras[c].harness.lookAt(eye(v[c]), osg::Vec3d(100, 100, 0));
                cameras[c].harness.cull(*cloud);
            }
            for (int c = 0; c < 2; ++c) EXPECT_EQ(cameras[c].harness.drawnPointLists(), Lists(1, expected[v[c]])) << "camera " << c;
            // The first camera's list is the child's, for every other visitor.
            EXPECT_EQ(pointList(*cloud->getGeometry()), expected[v[0]]);
            EXPECT_EQ(cloud->getNumPointsEmitted(), expected[v[0]].size());
            ASSERT_EQ(cloud->getNumChildren(), 1u);
            EXPECT_EQ(cloud->getChild(0), cloud->getGeometry());
        }
    }
}

// The state of a deleted camera goes to the next camera: the child's list
// follows a camera that is still there, and cameras that come and go do not
// pile up lists.
TEST_F(CamerasFixture, DeletedCamerasLeaveTheirStateToNewOnes)
{
    const std::vector<Indices> expected = alone();
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    std::unique_ptr<CameraCull> first(new CameraCull), second(new CameraCull);
    first->harness.lookAt(eye(0), osg::Vec3d(100, 100, 0));
    second->harness.lookAt(eye(1), osg::Vec3d(100, 100, 0));
    first->harness.cull(*cloud);
    second->harness.cull(*cloud);
    EXPECT_EQ(pointList(*cloud->getGeometry()), expected[0]);
    osg::observer_ptr<osg::Camera> watch = first->camera.get();
    first.reset();
    ASSERT_FALSE(watch.valid());
    second->harness.cull(*cloud);
    EXPECT_EQ(second->harness.drawnPointLists(), Lists(1, expected[1]));
    EXPECT_EQ(pointList(*cloud->getGeometry()), expected[1]) << "the child's list stays with a deleted camera";

    // A camera beside the second one, made and deleted again and again, from the
    // closest eye: it takes the same state each time.
    auto passingCamera = [&]() {
        CameraCull passing;
        passing.harness.lookAt(eye(0), osg::Vec3d(100, 100, 0));
        passing.harness.cull(*cloud);
        EXPECT_EQ(passing.harness.drawnPointLists(), Lists(1, expected[0]));
    };
    passingCamera();
    const size_t bytes = cloud->getMemoryUsage();
    for (int k = 0; k < 30; ++k) passingCamera();
    EXPECT_EQ(cloud->getMemoryUsage(), bytes) << "cameras that are gone still hold state";
    second->harness.cull(*cloud);
    EXPECT_EQ(second->harness.drawnPointLists(), Lists(1, expected[1]));
}

// Two threads culling one cloud at once, as a viewer with a cull thread per
// camera does, each from its own eyes: every cull leaves its own view's list.
TEST_F(CamerasFixture, TwoThreadsCullingAtOnceEachGetTheirOwnList)
{
    const std::vector<Indices> expected = alone();
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    const int rounds = 200;
    std::atomic<int> ready(0), finished(0);
    std::vector<int> wrong(2, 0);
    auto run = [&](int c) {
        CameraCull camera;
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int k = 0; k < rounds; ++k)
        {
            // Each eye twice in a row: a new view, then the same again.
            const int e = (k / 2 + 3 * c) % EYES;
            camera.harness.lookAt(eye(e), osg::Vec3d(100, 100, 0));
            camera.harness.cull(*cloud);
            if (camera.harness.drawnPointLists() != Lists(1, expected[e])) ++wrong[c];
        }
        // A viewer deletes a camera only once its cull threads are done. Gone
        // while the other one culls, the camera's state would pass to it, which
        // drops its hold on the camera's observer set while the toolkit, not
        // built for ThreadSanitizer, drops the last with an atomic it cannot see.
        finished.fetch_add(1);
        while (finished.load() < 2) std::this_thread::yield();
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0) << "of " << rounds << " culls";
    EXPECT_EQ(wrong[1], 0) << "of " << rounds << " culls";
}

#define SKIP_WITHOUT_FRAMES(harness) \
    if (!(harness).unavailableReason().empty()) GTEST_SKIP() << (harness).unavailableReason()

/// A camera that draws into an image of its own before the main camera draws.
osg::ref_ptr<osg::Camera> textureCamera(osg::Image* image, int width, int height)
{
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    camera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    camera->setRenderOrder(osg::Camera::PRE_RENDER);
    camera->setRenderTargetImplementation(osg::Camera::FRAME_BUFFER_OBJECT);
    camera->setViewport(0, 0, width, height);
    camera->setClearColor(osg::Vec4(0, 0, 0, 1));
    camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    camera->setProjectionMatrixAsPerspective(50.0, double(width) / height, 1.0, 5000.0);
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    camera->attach(osg::Camera::COLOR_BUFFER, image);
    camera->attach(osg::Camera::DEPTH_BUFFER, GL_DEPTH_COMPONENT24);
    return camera;
}

std::vector<unsigned char> bytesOf(const osg::Image& image)
{
    return std::vector<unsigned char>(image.data(), image.data() + image.getTotalSizeInBytes());
}

size_t litBytes(const std::vector<unsigned char>& picture)
{
    size_t lit = 0;
    for (size_t k = 0; k < picture.size(); k += 4) lit += picture[k] || picture[k + 1] || picture[k + 2];
    return lit;
}

// A real frame with the main camera and a render-to-texture camera in the
// scene, each with another view of the same cloud: both pictures are those of
// two clouds each seen by one camera alone.
TEST_F(CamerasFixture, FrameWithATextureCameraDrawsBothViews)
{
    const int width = 240, height = 180;
    yarlo_test::FrameHarness harness(width, height);
    SKIP_WITHOUT_FRAMES(harness);
    harness.camera().setProjectionMatrixAsPerspective(50.0, double(width) / height, 1.0, 5000.0);
    osg::ref_ptr<osg::Image> images[2] = {new osg::Image, new osg::Image};
    osg::ref_ptr<osg::Camera> textures[2] = {textureCamera(images[0].get(), width, height),
                                             textureCamera(images[1].get(), width, height)};
    // The shared cloud, and for the pictures to match, one cloud per camera.
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    osg::ref_ptr<ClusterCloud> mainAlone = createClusterCloud(tree.get());
    osg::ref_ptr<ClusterCloud> textureAlone = createClusterCloud(tree.get());
    osg::ref_ptr<osg::Group> scenes[2] = {new osg::Group, new osg::Group};
    textures[0]->addChild(cloud.get());
    scenes[0]->addChild(textures[0].get());
    scenes[0]->addChild(cloud.get());
    textures[1]->addChild(textureAlone.get());
    scenes[1]->addChild(textures[1].get());
    scenes[1]->addChild(mainAlone.get());

    size_t lit = 0;
    for (int k = 0; k < 4; ++k)
    {
        SCOPED_TRACE(::testing::Message() << "frame " << k);
        harness.camera().setViewMatrixAsLookAt(eye(k), osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
        for (osg::ref_ptr<osg::Camera>& texture : textures)
            texture->setViewMatrixAsLookAt(eye(k + 2), osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
        std::vector<unsigned char> pictures[2][2];
        for (int s = 1; s >= 0; --s)
        {
            harness.setScene(scenes[s].get());
            harness.frame();
            pictures[s][0] = bytesOf(harness.image());
            pictures[s][1] = bytesOf(*images[s]);
        }
        EXPECT_TRUE(pictures[0][0] == pictures[1][0]) << "the main camera's picture is not its view's";
        EXPECT_TRUE(pictures[0][1] == pictures[1][1]) << "the texture camera's picture is not its view's";
        EXPECT_FALSE(pictures[1][0] == pictures[1][1]) << "the two views look alike";
        lit += litBytes(pictures[1][0]) + litBytes(pictures[1][1]);
    }
    EXPECT_GT(lit, 5000u) << "the frames show too little to compare";
}

/// Whether `object` has a buffer in the context `contextID` that holds its data.
bool uploaded(const osg::BufferObject* object, unsigned int contextID)
{
    const osg::GLBufferObject* buffer = object ? object->getGLBufferObject(contextID) : 0;
    return buffer && !buffer->isDirty();
}

// A renderer's compile pass (at a context's first draw, on its draw thread,
// while other cameras cull) uploads the cloud's vertices but never reads the
// point list a cull may be filling; the draw uploads the list it draws.
TEST_F(CamerasFixture, CompilePassesUploadTheVerticesButLeaveTheListToTheDraw)
{
    const int width = 120, height = 90;
    yarlo_test::FrameHarness harness(width, height);
    SKIP_WITHOUT_FRAMES(harness);
    harness.setScene(new osg::Group);
    harness.frame();
    osg::GraphicsContext* context = harness.camera().getGraphicsContext();
    osg::State* state = context->getState();
    const unsigned int contextID = state->getContextID();

    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    {
        // Gone before the frame, it leaves the child's list to the frame's camera.
        CameraCull other;
        other.harness.lookAt(eye(0), osg::Vec3d(100, 100, 0));
        other.harness.cull(*cloud);
    }
    ASSERT_FALSE(pointList(*cloud->getGeometry()).empty());
    const osg::BufferObject* vertices = cloud->getGeometry()->getVertexArray()->getBufferObject();
    const osg::BufferObject* list = cloud->getGeometry()->getPrimitiveSet(0)->getBufferObject();
    ASSERT_TRUE(vertices && list);
    ASSERT_NE(vertices, list);

    ASSERT_TRUE(context->makeCurrent());
    osgUtil::GLObjectsVisitor compile;
    compile.setState(state);
    cloud->accept(compile);
    context->releaseContext();
    EXPECT_TRUE(uploaded(vertices, contextID)) << "the compile pass left the vertices to the draw";
    EXPECT_FALSE(list->getGLBufferObject(contextID)) << "the compile pass read the point list";

    harness.camera().setProjectionMatrixAsPerspective(50.0, double(width) / height, 1.0, 5000.0);
    harness.camera().setViewMatrixAsLookAt(eye(0), osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
    harness.setScene(cloud.get());
    harness.frame();
    EXPECT_TRUE(uploaded(list, contextID)) << "the draw did not upload its list";
    EXPECT_GT(harness.litPixels().size(), 100u);
}

// The pager gathers a loaded tile's drawables for its incremental compile
// before the tile joins the scene: it still finds the child geometry.
TEST_F(CamerasFixture, ThePagersCompileOfANewTileFindsTheChildGeometry)
{
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    osgUtil::StateToCompile gather(osgUtil::GLObjectsVisitor::COMPILE_DISPLAY_LISTS |
                                       osgUtil::GLObjectsVisitor::COMPILE_STATE_ATTRIBUTES,
                                   0);
    cloud->accept(gather);
    EXPECT_EQ(gather._drawables.count(cloud->getGeometry()), 1u);
}

// A given geometry with more element lists than the point list: the list gets
// an element buffer of its own, which the others share with the other cameras'
// geometries, so their draws never upload the list a cull is filling.
TEST_F(CamerasFixture, ThePointListHasAnElementBufferOfItsOwn)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawElementsUInt(osg::PrimitiveSet::POINTS));
    osg::ref_ptr<osg::DrawElementsUInt> lines = new osg::DrawElementsUInt(osg::PrimitiveSet::LINES);
    lines->push_back(0);
    lines->push_back(1);
    geometry->addPrimitiveSet(lines.get());
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get(), geometry.get());
    ASSERT_TRUE(cloud.valid());
    const osg::PrimitiveSet* list = cloud->getGeometry()->getPrimitiveSet(0);
    ASSERT_TRUE(list->getBufferObject() && lines->getBufferObject());
    EXPECT_NE(list->getBufferObject(), lines->getBufferObject());
}

/// Reads a camera's picture after its draw, on the draw thread, and says so.
struct ReadBack : public osg::Camera::DrawCallback
{
    ReadBack(osg::Image* image, int width, int height): image(image), width(width), height(height), drawn(-1) {}
    void operator()(osg::RenderInfo& info) const override
    {
        image->readPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
        drawn.store(int(info.getState()->getFrameStamp()->getFrameNumber()), std::memory_order_release);
    }
    osg::ref_ptr<osg::Image> image;
    int width, height;
    mutable std::atomic<int> drawn;
};

// Real frames from two cameras, each with its own context, under the viewer's
// model with a cull thread per camera: both threads cull the one cloud at once
// and each draws its own view, the picture one camera alone draws of it.
TEST_F(CamerasFixture, TwoCullThreadsDrawTheirOwnViewsInRealFrames)
{
    const int width = 240, height = 180;
    yarlo_test::FrameHarness alone(width, height);
    SKIP_WITHOUT_FRAMES(alone);
    alone.camera().setProjectionMatrixAsPerspective(50.0, double(width) / height, 1.0, 5000.0);
    osg::ref_ptr<ClusterCloud> single = createClusterCloud(tree.get());
    alone.setScene(single.get());
    std::map<int, std::vector<unsigned char> > expected;
    for (int k = 0; k < EYES; ++k)
    {
        alone.camera().setViewMatrixAsLookAt(eye(k), osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
        alone.frame();
        expected[k] = bytesOf(alone.image());
    }

    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
    viewer->setSceneData(cloud.get());
    yarlo_tool::OffscreenContext contexts[2];
    osg::ref_ptr<osg::Camera> cameras[2];
    osg::ref_ptr<ReadBack> readBacks[2];
    for (int c = 0; c < 2; ++c)
    {
        std::string reason;
        contexts[c] = yarlo_tool::createOffscreenContext(width, height, reason);
        if (!contexts[c].context) GTEST_SKIP() << reason;
        cameras[c] = new osg::Camera;
        cameras[c]->setGraphicsContext(contexts[c].context.get());
        cameras[c]->setViewport(0, 0, width, height);
        cameras[c]->setDrawBuffer(contexts[c].buffer);
        cameras[c]->setReadBuffer(contexts[c].buffer);
        cameras[c]->setClearColor(osg::Vec4(0, 0, 0, 1));
        cameras[c]->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
        // Its own view and projection, not the master's.
        cameras[c]->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
        cameras[c]->setProjectionMatrixAsPerspective(50.0, double(width) / height, 1.0, 5000.0);
        readBacks[c] = new ReadBack(new osg::Image, width, height);
        cameras[c]->setFinalDrawCallback(readBacks[c].get());
        // Nothing inherited from the master's cull settings: the oracle's are the defaults.
        cameras[c]->setInheritanceMask(osg::CullSettings::NO_VARIABLES);
        viewer->addSlave(cameras[c].get());
    }
    viewer->setThreadingModel(osgViewer::ViewerBase::CullThreadPerCameraDrawThreadPerContext);
    viewer->realize();
    ASSERT_TRUE(viewer->isRealized());

    for (int k = 0; k < 8; ++k)
    {
        // New views, then the same views again.
        const int eyes[2] = {(k / 2) % EYES, (k / 2 + 3) % EYES};
        SCOPED_TRACE(::testing::Message() << "frame " << k << ", eyes " << eyes[0] << " and " << eyes[1]);
        for (int c = 0; c < 2; ++c)
            cameras[c]->setViewMatrixAsLookAt(eye(eyes[c]), osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
        viewer->frame();
        const int frame = int(viewer->getFrameStamp()->getFrameNumber());
        // The draw threads finish after frame() returns: wait for both pictures.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int c = 0; c < 2; ++c)
            while (readBacks[c]->drawn.load(std::memory_order_acquire) < frame &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        for (int c = 0; c < 2; ++c)
        {
            ASSERT_GE(readBacks[c]->drawn.load(std::memory_order_acquire), frame) << "camera " << c << " drew no frame";
            EXPECT_TRUE(bytesOf(*readBacks[c]->image) == expected[eyes[c]]) << "camera " << c << " drew another view";
        }
    }
    viewer->stopThreading();
}

} // namespace
