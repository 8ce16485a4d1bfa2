// Real frames: what the cull emitted is what the rasteriser drew, pixel for pixel.
#include "CullHarness.h"
#include "FrameHarness.h"
#include "TestSupport.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterQueryGraph>
#include <yarlo/multiresolution/ClusterQueryNode>

#include <osg/LOD>
#include <osg/Point>
#include <osg/Switch>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;
using yarlo_test::FrameHarness;
using yarlo_test::PixelSet;
using yarlo_test::pointList;

namespace {

using yarlo_test::Indices;
using yarlo_test::indexRange;

// Use this only directly in a test body: GTEST_SKIP returns from the function it stands in, so
// inside a helper it would leave the helper and let the test run on. It expands to a bare if
// without its closing semicolon, so an else written after it would bind to that if.
#define SKIP_WITHOUT_FRAMES(harness) \
    if (!(harness).unavailableReason().empty()) GTEST_SKIP() << (harness).unavailableReason()

/// The pixels that the vertices `list` fall in under the harness's camera.
PixelSet pixelsOf(FrameHarness& harness, const osg::Vec3Array& vertices, const Indices& list)
{
    // Being a set, it folds vertices that share a pixel into one entry. Comparing sets alone
    // therefore can't show that each point got a pixel of its own; that takes a comparison of
    // sizes as well.
    PixelSet pixels;
    for (unsigned int i : list)
    {
        const std::pair<int, int> p = harness.pixelOf(osg::Vec3d(vertices[i]));
        // A negative column marks a vertex without a pixel to expect, so it is left out instead of
        // failing the comparison.
        if (p.first >= 0) pixels.insert(p);
    }
    return pixels;
}

/// A point geometry that draws whatever list the nodes leave, one white pixel a point.
osg::ref_ptr<osg::Geometry> pointGeometry(osg::Vec3Array* vertices)
{
    osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
    g->setVertexArray(vertices);
    osg::ref_ptr<osg::Vec4Array> white = new osg::Vec4Array;
    white->push_back(osg::Vec4(1, 1, 1, 1));
    // One colour bound overall serves every vertex, so the colour array need not grow when
    // vertices are appended.
    g->setColorArray(white.get(), osg::Array::BIND_OVERALL);
    // The index list changes from frame to frame, while a display list would go on replaying the
    // indices it was compiled with.
    g->setUseDisplayList(false);
    g->setUseVertexBufferObjects(false);
    osg::BoundingBox box;
    for (const osg::Vec3f& v : *vertices) box.expandBy(v);
    // OSG merges the initial bound into the bound it computes, so the geometry covers all its
    // vertices even while its index list is empty or short. Without it, the bound could depend on
    // what the last frame left in the list.
    g->setInitialBound(box);
    // The geometry has no normals, and lighting would change the white that the lit pixels are
    // recognised by.
    g->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return g;
}

TEST(ClusterQueryFrameTest, DrawnPixelsAreExactlyTheEmittedIndicesAsSwitchAndLODChange)
{
    FrameHarness harness(256, 256);
    SKIP_WITHOUT_FRAMES(harness);

    // A 64 x 64 grid on pixel centres, and a row of 64 more below it.
    osg::ref_ptr<osg::Vec3Array> vertices = yarlo_test::makeGrid(64, 64, 96.5f, 96.5f);
    // These become indices 4096 to 4159, right after the 64 * 64 = 4096 grid vertices. The last
    // one lies at x = 73.5, y = 20.5, clear of the grid, so no two vertices share a pixel.
    for (unsigned int i = 0; i < 64; ++i) vertices->push_back(osg::Vec3f(10.5f + i, 20.5f, 0.0f));
    osg::ref_ptr<osg::Geometry> geometry = pointGeometry(vertices.get());
    // Each node gets a cluster of its own, but all share one vertex array and one geometry, so
    // their indices end up in the same list.
    auto node = [&](const Indices& indices) {
        osg::ref_ptr<Cluster> c = new Cluster;
        c->setVertexData(vertices.get());
        c->appendIndexDataList(indices);
        osg::ref_ptr<ClusterQueryNode> n = new ClusterQueryNode(0);
        n->setCluster(c.get());
        n->setGeometry(geometry.get());
        return n;
    };
    // The ranges exclude their end and don't overlap: 1024 + 1024 + 2048 + 64 = 4160 indices, each
    // vertex belonging to exactly one node.
    const Indices lowRows = indexRange(0, 1024), middleRows = indexRange(1024, 2048), highRows = indexRange(2048, 4096),
                  row = indexRange(4096, 4160);

    osg::ref_ptr<ClusterQueryRootNode> root = new ClusterQueryRootNode(0);
    root->setCluster(yarlo_test::makeBalancedTree(vertices.get(), 64).get());
    root->setGeometry(geometry.get());
    // The geometry is the root's first child, yet it must show what the nodes after it add in the
    // same frame. That works because drawing starts only after the cull has passed them all.
    root->addChild(geometry.get());
    osg::ref_ptr<osg::Switch> choice = new osg::Switch;
    osg::ref_ptr<ClusterQueryNode> low = node(lowRows);
    // The middle rows hang below the low ones, so switching the first child off must silence both
    // nodes, not just the upper one.
    low->addChild(node(middleRows).get());
    choice->addChild(low.get());
    choice->addChild(node(highRows).get());
    osg::ref_ptr<osg::LOD> near = new osg::LOD;
    near->addChild(node(row).get(), 0.0f, 100.0f);
    root->addChild(choice.get());
    root->addChild(near.get());

    // One unit is one pixel here, so a vertex at 10.5 sits in the middle of pixel 10. The
    // projection is orthographic, so moving the eye away changes the LOD's choice but not where a
    // point lands.
    harness.camera().setProjectionMatrixAsOrtho(0, 256, 0, 256, 0.5, 10000.0);
    harness.setScene(root.get());

    struct Frame { bool first, second; double distance; };
    // The order mixes growing, shrinking and empty lists: the fourth frame expects no index at
    // all, straight after one with 2048, so leftovers of an earlier frame would show.
    const Frame frames[] = {
        {true, false, 50}, {true, true, 50}, {false, true, 500}, {false, false, 500},
        {false, false, 50}, {true, true, 500}, {true, false, 500}, {false, true, 50},
    };
    // The second pass enters the first frame from the last one's state instead of from a fresh
    // scene.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (const Frame& f : frames)
        {
            SCOPED_TRACE(::testing::Message() << "pass " << pass << " first " << f.first << " second " << f.second
                                              << " distance " << f.distance);
            choice->setValue(0, f.first);
            choice->setValue(1, f.second);
            harness.camera().setViewMatrix(osg::Matrixd::translate(0.0, 0.0, -f.distance));
            harness.frame();

            // Built in the order the cull visits the nodes, since the comparison below doesn't
            // sort. The first frame gives 1024 + 1024 + 64 = 2112 indices, the second all 4160.
            Indices expected;
            if (f.first) expected.insert(expected.end(), lowRows.begin(), lowRows.end());
            if (f.first) expected.insert(expected.end(), middleRows.begin(), middleRows.end());
            if (f.second) expected.insert(expected.end(), highRows.begin(), highRows.end());
            if (f.distance < 100) expected.insert(expected.end(), row.begin(), row.end());
            const Indices emitted = pointList(*geometry);
            ASSERT_EQ(emitted, expected);
            const PixelSet lit = harness.litPixels();
            // Equal sizes rule out two points falling on one pixel, which the set comparison below
            // would accept.
            EXPECT_EQ(lit.size(), emitted.size());
            EXPECT_TRUE(lit == pixelsOf(harness, *vertices, emitted));
        }
    }
}

TEST(ClusterQueryFrameTest, HelperGraphDrawsFewerPointsFarAwayAndEachVertexOnce)
{
    FrameHarness harness(256, 256);
    SKIP_WITHOUT_FRAMES(harness);

    // 128 x 128 vertices one unit apart in z = 0, centred on the origin. Seen straight
    // down with a 90 degree field, a unit spans 128 / height pixels, and at the heights
    // below every vertex projects well inside a pixel, never onto a pixel's edge.
    osg::ref_ptr<osg::Vec3Array> vertices = yarlo_test::makeGrid(128, 128, -63.5f, -63.5f);
    osg::ref_ptr<Cluster> tree = yarlo_test::makeBalancedTree(vertices.get(), 1);
    osg::ref_ptr<ClusterQueryRootNode> root = createClusterQueryGraph(tree.get());
    ASSERT_TRUE(root.valid());
    osg::Geometry* geometry = root->getGeometry();
    harness.setScene(root.get());
    harness.camera().setProjectionMatrixAsPerspective(90.0, 1.0, 1.0, 100000.0);

    // A unit spans 0.125, 1 and 3 pixels at these heights. The grid is about 16 pixels wide in the
    // first view and 128 in the second; in the third only some 85 of its units fit across the 256
    // pixels.
    const double heights[] = {1024.0, 128.0, 128.0 / 3.0};
    std::vector<size_t> counts(3, 0);
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int k = 0; k < 3; ++k)
        {
            const double height = heights[k];
            SCOPED_TRACE(::testing::Message() << "pass " << pass << " height " << height);
            harness.camera().setViewMatrixAsLookAt(osg::Vec3d(0, 0, height), osg::Vec3d(0, 0, 0), osg::Vec3d(0, 1, 0));
            harness.frame();
            const Indices emitted = pointList(*geometry);
            ASSERT_FALSE(emitted.empty());
            yarlo_test::expectValidAndUnique(emitted, vertices->size());
            EXPECT_TRUE(harness.litPixels() == pixelsOf(harness, *vertices, emitted));
            // The same eye gives the same points, frame after frame.
            if (pass == 0) counts[k] = emitted.size();
            else EXPECT_EQ(emitted.size(), counts[k]);
        }
    }
    // This holds although the nearest view sees only part of the grid and the farthest sees all of
    // it.
    EXPECT_LT(counts[0] * 10, counts[2]);
    EXPECT_LT(counts[0], counts[1]);
}

} // namespace


TEST(ClusterQueryFrameTest, MTreeOfAHundredThousandPointsRendersNearAndFar)
{
    FrameHarness harness(640, 480);
    SKIP_WITHOUT_FRAMES(harness);

    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    yarlo_test::makeTerrain(100000, *vertices, colours.get());
    osg::ref_ptr<MTreeClusterBuilder> builder =
        new MTreeClusterBuilder(vertices.get(), new EuclideanDistanceMethod, 2, 0);
    osg::ref_ptr<Cluster> tree;
    {
        yarlo_test::NotifyCapture quiet(osg::WARN);  // the build's progress lines
        tree = builder->build();
    }
    ASSERT_TRUE(tree.valid());
    osg::ref_ptr<ClusterQueryRootNode> root = createClusterQueryGraph(tree.get());
    ASSERT_TRUE(root.valid());
    osg::Geometry* geometry = root->getGeometry();
    // The index list picks vertex and colour by the same index, so both arrays must keep the same
    // length and order.
    geometry->setColorArray(colours.get(), osg::Array::BIND_PER_VERTEX);
    geometry->getOrCreateStateSet()->setAttribute(new osg::Point(2.0f));
    harness.camera().setClearColor(osg::Vec4(0.05f, 0.05f, 0.1f, 1));
    harness.camera().setProjectionMatrixAsPerspective(45.0, 640.0 / 480.0, 1.0, 10000.0);
    harness.setScene(root.get());

    struct View { const char* file; osg::Vec3d eye; };
    const View views[] = {
        {"terrain_far.png", osg::Vec3d(100, -1400, 900)},
        {"terrain_near.png", osg::Vec3d(100, -60, 70)},
    };
    std::vector<size_t> counts;
    for (const View& view : views)
    {
        SCOPED_TRACE(view.file);
        harness.camera().setViewMatrixAsLookAt(view.eye, osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
        harness.frame();
        harness.frame();
        const Indices emitted = pointList(*geometry);
        yarlo_test::expectValidAndUnique(emitted, vertices->size());
        // Points two pixels wide can overlap or cover several pixels, so this is a loose lower
        // limit and not an exact match. The clear colour comes to about 13, 13, 26 in bytes, below
        // the 40 passed here.
        EXPECT_GT(harness.litPixels(40).size(), emitted.size() / 2);
        counts.push_back(emitted.size());
        EXPECT_TRUE(harness.save(std::string(YARLO_TEST_OUTPUT_DIR) + "/" + view.file));
    }
    // The far eye is about 1749 units from the target and the near one about 175, ten times
    // closer, so a factor of four leaves room for the terrain's uneven density.
    EXPECT_LT(counts[0] * 4, counts[1]);
}
