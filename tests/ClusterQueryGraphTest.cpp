// The level-of-detail scene helper under a standalone cull traversal.
#include "CullHarness.h"
#include "TestSupport.h"

#include <yarlo/multiresolution/ClusterQueryGraph>

#include <osg/LOD>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using namespace yarlo::multiresolution;
using yarlo_test::CullHarness;
using yarlo_test::expectValidAndUnique;
using yarlo_test::pointList;

namespace {

using yarlo_test::Indices;

// Works on its own copy, so the caller's list keeps its order. Used where a test fixes which
// vertices are drawn but not their sequence.
Indices sorted(Indices list)
{
    std::sort(list.begin(), list.end());
    return list;
}

/// Node levels of a scene, measured with a work list.
unsigned int sceneDepth(osg::Node* top)
{
    // The top node counts as level 1, so a lone node has depth 1. The explicit list keeps a very
    // deep scene from exhausting the call stack, and a node with several parents is measured once
    // along each path, so its deepest position counts.
    unsigned int deepest = 0;
    std::vector<std::pair<osg::Node*, unsigned int> > pending(1, std::make_pair(top, 1u));
    while (!pending.empty())
    {
        std::pair<osg::Node*, unsigned int> item = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, item.second);
        if (osg::Group* g = item.first->asGroup())
            for (unsigned int i = 0; i < g->getNumChildren(); ++i)
                pending.push_back(std::make_pair(g->getChild(i), item.second + 1));
    }
    return deepest;
}

/// A chain: cluster k holds vertex k and has cluster k + 1 as its only child.
/// Linked from the bottom up, so that no change walks a long line of ancestors.
osg::ref_ptr<Cluster> makeChain(osg::Vec3Array* vertices)
{
    osg::ref_ptr<Cluster> below;
    // The test comes before the decrement, so k runs from size - 1 down to 0 and the unsigned
    // counter is not used after it wraps. An empty array skips the loop and gives a null chain.
    for (unsigned int k = vertices->size(); k-- > 0;)
    {
        osg::ref_ptr<Cluster> c = new Cluster;
        c->setVertexData(vertices);
        c->addIndexData(k);
        c->addCluster(below.get());
        // The reference in `below` keeps the finished part alive until the next cluster has taken
        // it as its child.
        below = c;
    }
    return below;
}

/// Gives every inner cluster of `root` one extra vertex of its own, near the
/// centre of its box, appended to the array.
void giveInnerClustersOwnPoints(Cluster* root, osg::Vec3Array* vertices, std::mt19937& random)
{
    std::uniform_real_distribution<float> jitter(-0.25f, 0.25f);
    // Plain pointers are enough, as each cluster is held by its parent's list and the root by the
    // caller.
    std::vector<Cluster*> pending(1, root);
    while (!pending.empty())
    {
        Cluster* c = pending.back();
        pending.pop_back();
        if (c->getClusterList().empty()) continue;
        // A cluster is handled before its descendants, so its box is taken before anything in its
        // subtree has gained a point. Going bottom up would let the added points shift the centres
        // above them.
        const osg::Vec3f centre = c->computeBound().center();
        vertices->push_back(centre + osg::Vec3f(jitter(random), jitter(random), 0.5f));
        // The vertex has to be appended first: its index is the last one of the grown array.
        // Clusters refer to vertices by index, so growth of the array's storage doesn't disturb
        // them.
        c->addIndexData(vertices->size() - 1);
        for (const osg::ref_ptr<Cluster>& child : c->getClusterList()) pending.push_back(child.get());
    }
}

// One input for the tests that loop over several trees. Both references belong together: the
// indices in `root` count into `vertices`.
struct Cloud
{
    const char* name;
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<Cluster> root;
};

std::vector<Cloud> clouds()
{
    std::vector<Cloud> result;
    // The fixed seed makes each call build the same clouds, so a failure can be repeated. Each
    // call also makes new trees, so tests share no cluster.
    std::mt19937 random(7);
    for (unsigned int leafSize : {1u, 8u})
    {
        osg::ref_ptr<osg::Vec3Array> grid = yarlo_test::makeGrid(64, 64);
        result.push_back(Cloud{leafSize == 1 ? "grid, single-vertex leaves" : "grid, leaves of 8",
                               grid, yarlo_test::makeBalancedTree(grid.get(), leafSize)});
    }
    osg::ref_ptr<osg::Vec3Array> mixed = yarlo_test::makeGrid(64, 64);
    osg::ref_ptr<Cluster> mixedRoot = yarlo_test::makeBalancedTree(mixed.get(), 4);
    // This makes the array longer than the 4096 grid vertices, so tests must ask the array for its
    // size and not assume the grid's.
    giveInnerClustersOwnPoints(mixedRoot.get(), mixed.get(), random);
    result.push_back(Cloud{"grid, inner clusters with points", mixed, mixedRoot});
    return result;
}

TEST(ClusterQueryGraphTest, PointsFollowTheScreenAndNoVertexIsDrawnTwice)
{
    for (const Cloud& cloud : clouds())
    {
        SCOPED_TRACE(cloud.name);
        osg::ref_ptr<ClusterQueryRootNode> top = createClusterQueryGraph(cloud.root.get());
        ASSERT_TRUE(top.valid());
        osg::Geometry* geometry = top->getGeometry();
        CullHarness harness;
        // The largest value lets the first height pass whatever it draws.
        size_t previous = std::numeric_limits<size_t>::max();
        std::vector<size_t> counts;
        // The heights must ascend, because each count is held against the one before it.
        for (double height : {40.0, 150.0, 600.0, 2400.0, 9600.0})
        {
            SCOPED_TRACE(height);
            harness.lookAt(osg::Vec3d(32, 32, height), osg::Vec3d(32, 32, 0));
            harness.cull(*top);
            const Indices list = pointList(*geometry);
            expectValidAndUnique(list, cloud.vertices->size());
            EXPECT_LE(list.size(), previous) << "farther away must not draw more";
            EXPECT_GT(list.size(), 0u);
            previous = list.size();
            counts.push_back(list.size());
        }
        // For a plain grid of 4096 vertices, at most 204 may remain at height 9600, since 20 * 204
        // = 4080 is still below 4096 and 20 * 205 = 4100 is not.
        EXPECT_GT(counts.front(), 20 * counts.back());
        // At the closest eye the whole grid is in view and every cluster is opened.
        EXPECT_EQ(counts.front(), cloud.vertices->size());
    }
}

TEST(ClusterQueryGraphTest, AnyEyePositionDrawsValidDistinctVertices)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> around(-200.0, 260.0);
    for (const Cloud& cloud : clouds())
    {
        SCOPED_TRACE(cloud.name);
        // Both loops share the one block below, giving 3 * 2 = 6 settings and 240 views per cloud.
        // A pixel size of 0 and a bucket size of 0 are the lower ends of their ranges.
        for (float pixelSize : {0.0f, 1.0f, 16.0f})
        for (unsigned int bucketSize : {0u, 16u})
        {
            SCOPED_TRACE(::testing::Message() << "pixel size " << pixelSize << ", bucket " << bucketSize);
            ClusterQueryGraphSettings settings;
            settings.pixelSize = pixelSize;
            settings.bucketSize = bucketSize;
            osg::ref_ptr<ClusterQueryRootNode> top = createClusterQueryGraph(cloud.root.get(), 0, settings);
            ASSERT_TRUE(top.valid());
            CullHarness harness;
            for (int k = 0; k < 40; ++k)
            {
                // Eyes all around the cloud, some inside its box.
                const osg::Vec3d eye(around(random), around(random), around(random) * 0.25);
                harness.lookAt(eye, osg::Vec3d(around(random), around(random), 0.0));
                harness.cull(*top);
                // An empty list passes here: an eye that looks away from the cloud may rightly
                // draw nothing.
                expectValidAndUnique(pointList(*top->getGeometry()), cloud.vertices->size());
            }
        }
    }
}

TEST(ClusterQueryGraphTest, CollapsedBucketOpensAtSqrtOfHalfItsVerticesTimesThePixelSize)
{
    // One bucket of n = 16 vertices (a 4 x 4 grid in single-vertex leaves, the
    // default bucket size): it shows its centroid until the sphere around its
    // vertices spans sqrt(n / 2) times the pixel size, then all 16 at once.
    osg::ref_ptr<osg::Vec3Array> grid = yarlo_test::makeGrid(4, 4);
    osg::ref_ptr<Cluster> root = yarlo_test::makeBalancedTree(grid.get(), 1);
    const ClusterQueryGraphSettings settings;
    ASSERT_EQ(settings.bucketSize, 16u);
    osg::ref_ptr<ClusterQueryRootNode> top = createClusterQueryGraph(root.get(), 0, settings);
    ASSERT_TRUE(top.valid());
    // With n = 16 this is sqrt(8), about 2.83 times the pixel size.
    const float threshold = settings.pixelSize * std::sqrt(16.0f / 2.0f);

    // The eye height at which the vertices' sphere measures the threshold.
    const osg::Vec3f centre(1.5f, 1.5f, 0.0f);
    // The grid runs from 0 to 3 both ways, so a corner lies 1.5 from the centre along each axis,
    // and sqrt(4.5) is about 2.12.
    const float radius = std::sqrt(2.0f * 1.5f * 1.5f);
    CullHarness harness;
    // Measuring moves the harness's camera and leaves it there. The loop at the end relies on
    // this: its call both gives the number for the message and sets the eye for the cull.
    auto pixelsFrom = [&](double height) {
        harness.lookAt(osg::Vec3d(centre) + osg::Vec3d(0, 0, height), osg::Vec3d(centre));
        return harness.pixelSize(centre, radius);
    };
    double nearer = 1.0, farther = 10000.0;
    // The sphere looks smaller from higher up, so bisection keeps `nearer` where it measures above
    // the threshold and `farther` where it doesn't. Sixty halvings shrink a gap of about 10000 to
    // the limit of a double.
    for (int k = 0; k < 60; ++k)
    {
        const double middle = 0.5 * (nearer + farther);
        (pixelsFrom(middle) > threshold ? nearer : farther) = middle;
    }
    // Ten per cent to either side keeps rounding from deciding the outcome: just inside the
    // switching height all 16 vertices are expected, just outside it only the centroid.
    for (const auto& eye : {std::make_pair(0.9 * nearer, size_t(16)), std::make_pair(1.1 * farther, size_t(1))})
    {
        const float pixels = pixelsFrom(eye.first);
        SCOPED_TRACE(::testing::Message() << "eye height " << eye.first << ", " << pixels << " pixels against " << threshold);
        harness.cull(*top);
        EXPECT_EQ(pointList(*top->getGeometry()).size(), eye.second);
    }
}

TEST(ClusterQueryGraphTest, DeepTreeGivesAShallowGraphThatStillDrawsEveryVertex)
{
    const unsigned int n = 100000;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    // The vertices wind up a helix of radius 50 and height 100, so neighbours in the chain are
    // also close in space.
    for (unsigned int k = 0; k < n; ++k)
        vertices->push_back(osg::Vec3f(std::cos(k * 0.01f) * 50.0f, std::sin(k * 0.01f) * 50.0f, k * 0.001f));
    osg::ref_ptr<Cluster> chain = makeChain(vertices.get());

    for (unsigned int maxDepth : {0u, 5u, 64u})
    {
        SCOPED_TRACE(maxDepth);
        ClusterQueryGraphSettings settings;
        settings.maxDepth = maxDepth;
        // With a pixel size of 0 no cluster is small enough to stay collapsed, so every vertex
        // must appear.
        settings.pixelSize = 0.0f;
        osg::ref_ptr<ClusterQueryRootNode> top = createClusterQueryGraph(chain.get(), 0, settings);
        ASSERT_TRUE(top.valid());
        // Levels are counted from 1, so a maximum depth of 0 still allows three levels and 64
        // allows 67, against 100000 in the cluster chain.
        EXPECT_LE(sceneDepth(top.get()), maxDepth + 3);
        CullHarness harness;
        // OSG would otherwise drop nodes that look tiny on screen, and vertices would be missing
        // for a reason unrelated to the graph.
        harness.setSmallFeatureCulling(false);
        harness.lookAt(osg::Vec3d(0, 0, 400), osg::Vec3d(0, 0, 0));
        harness.cull(*top);
        EXPECT_EQ(sorted(pointList(*top->getGeometry())), yarlo_test::indexRange(0, n));

        // Far away with the default detail, the chain collapses to a few points.
        settings.pixelSize = ClusterQueryGraphSettings().pixelSize;
        // The settings are passed at creation, so the new pixel size gets a new graph. The
        // geometry must be fetched again from it, as the assignment lets go of the old graph.
        top = createClusterQueryGraph(chain.get(), 0, settings);
        harness.lookAt(osg::Vec3d(0, 0, 1.0e6), osg::Vec3d(0, 0, 0));
        harness.cull(*top);
        const Indices far = pointList(*top->getGeometry());
        expectValidAndUnique(far, n);
        EXPECT_GE(far.size(), 1u);
        EXPECT_LE(far.size(), 2u);
    }
}

TEST(ClusterQueryGraphTest, ClusterListedTwiceIsMirroredOnce)
{
    osg::ref_ptr<osg::Vec3Array> vertices = yarlo_test::makeGrid(4, 4);
    // All clusters made here share one vertex array, so indices from different clusters mean the
    // same vertices and can be compared in one list.
    auto make = [&vertices](Indices own) {
        osg::ref_ptr<Cluster> c = new Cluster;
        c->setVertexData(vertices.get());
        c->appendIndexDataList(own);
        return c;
    };
    // Some cluster is reachable twice; it must be drawn once.
    struct Shape
    {
        const char* name;
        std::function<osg::ref_ptr<Cluster>()> make;
        Indices expected;
    };
    const Indices once{0, 1, 2, 3, 4};
    const Shape shapes[] = {
        {"shared by two parents", [&] {
             // The root has no indices of its own. 0 and 1 come from a, 2 from b, and 3 and 4 from
             // the shared cluster, which would add them a second time if it were followed from
             // both parents.
             osg::ref_ptr<Cluster> root = make(Indices{});
             osg::ref_ptr<Cluster> a = make(Indices{0, 1}), b = make(Indices{2}), shared = make(Indices{3, 4});
             root->addCluster(a.get());
             root->addCluster(b.get());
             a->addCluster(shared.get());
             b->addCluster(shared.get());
             return root;
         }, once},
        {"twice in one list", [&] {
             osg::ref_ptr<Cluster> root = make(Indices{});
             osg::ref_ptr<Cluster> a = make(Indices{0, 1, 2}), twice = make(Indices{3, 4});
             root->addCluster(a.get());
             a->addCluster(twice.get());
             a->addCluster(twice.get());
             return root;
         }, once},
        {"twice in a long list", [&] {
             osg::ref_ptr<Cluster> root = make(Indices{});
             osg::ref_ptr<Cluster> twice = make(Indices{4});
             for (unsigned int i = 0; i < 4; ++i) root->addCluster(make(Indices{i}).get());
             root->addCluster(twice.get());
             // The nine empty clusters add no index but put distance between the two listings: the
             // repeated cluster stands at positions 4 and 14 of a list of 15.
             for (int i = 0; i < 9; ++i) root->addCluster(make(Indices{}).get());
             root->addCluster(twice.get());
             return root;
         }, once},
        {"beside its copy", [&] {
             // The copy shares a's children, whose parent link still names a. It
             // repeats a's own indices: it is a cluster of its own, drawn too.
             osg::ref_ptr<Cluster> root = make(Indices{});
             osg::ref_ptr<Cluster> a = make(Indices{0, 1, 2}), child = make(Indices{3, 4});
             a->addCluster(child.get());
             osg::ref_ptr<Cluster> copy = new Cluster(*a);
             copy->setVertexData(vertices.get());
             root->addCluster(a.get());
             root->addCluster(copy.get());
             // The copy's own 0, 1 and 2 come twice, but the child that both list gives 3 and 4
             // just once: what counts is the cluster's identity, not its indices.
             return root;
         }, Indices{0, 0, 1, 1, 2, 2, 3, 4}},
    };
    for (const Shape& shape : shapes)
    {
        osg::ref_ptr<Cluster> root = shape.make();
        // The depths range from a graph folded as flat as it gets to one deep enough for every
        // shape here, and the expected list is the same for each.
        for (unsigned int maxDepth : {0u, 1u, 64u})
        {
            SCOPED_TRACE(testing::Message() << shape.name << ", max depth " << maxDepth);
            ClusterQueryGraphSettings settings;
            settings.pixelSize = 0.0f;
            settings.maxDepth = maxDepth;
            osg::ref_ptr<ClusterQueryRootNode> top = createClusterQueryGraph(root.get(), 0, settings);
            ASSERT_TRUE(top.valid());
            CullHarness harness;
            harness.setSmallFeatureCulling(false);
            harness.cull(*top);
            EXPECT_EQ(sorted(pointList(*top->getGeometry())), shape.expected);
        }
    }
}

TEST(ClusterQueryGraphTest, MadeGeometryIsReadyForPerFrameLists)
{
    osg::ref_ptr<osg::Vec3Array> vertices = yarlo_test::makeGrid(8, 8);
    osg::ref_ptr<Cluster> root = yarlo_test::makeBalancedTree(vertices.get(), 2);
    osg::ref_ptr<ClusterQueryRootNode> top = createClusterQueryGraph(root.get());
    ASSERT_TRUE(top.valid());
    osg::Geometry* geometry = top->getGeometry();
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(top->getCluster(), root.get());
    EXPECT_EQ(geometry->getVertexArray(), vertices.get());
    EXPECT_FALSE(geometry->getUseDisplayList());
    EXPECT_FALSE(geometry->getUseVertexBufferObjects());
    EXPECT_EQ(geometry->getDataVariance(), osg::Object::DYNAMIC);
    EXPECT_EQ(geometry->getInitialBound()._min, root->computeBound()._min);
    EXPECT_EQ(geometry->getInitialBound()._max, root->computeBound()._max);
    EXPECT_TRUE(top->containsNode(geometry));

    // A given geometry is used as it is, but never through display lists.
    osg::ref_ptr<osg::Geometry> mine = new osg::Geometry;
    mine->setVertexArray(vertices.get());
    // The first primitive set has to be a DrawElementsUInt, or the geometry is refused. It starts
    // empty and is filled by the cull.
    mine->addPrimitiveSet(new osg::DrawElementsUInt(GL_POINTS));
    // Display lists are on by default. Checking this first shows that the later false is the
    // helper's doing.
    ASSERT_TRUE(mine->getUseDisplayList());
    // Assigning to `top` drops the first graph, so `geometry` must not be used from here on.
    top = createClusterQueryGraph(root.get(), mine.get());
    ASSERT_TRUE(top.valid());
    EXPECT_EQ(top->getGeometry(), mine.get());
    EXPECT_FALSE(mine->getUseDisplayList());
    CullHarness harness;
    harness.cull(*top);
    EXPECT_FALSE(pointList(*mine).empty());
}

TEST(ClusterQueryGraphTest, UndrawableInputIsRefusedWithAMessage)
{
    osg::ref_ptr<osg::Vec3Array> vertices = yarlo_test::makeGrid(4, 4);
    osg::ref_ptr<Cluster> tree = yarlo_test::makeBalancedTree(vertices.get(), 2);
    // Has an index but no vertex array. Paired below with a geometry that does have one, it shows
    // that the geometry's array doesn't stand in for the tree's.
    osg::ref_ptr<Cluster> bare = new Cluster;
    bare->addIndexData(0);
    osg::ref_ptr<osg::Geometry> points = new osg::Geometry;
    points->setVertexArray(vertices.get());
    osg::ref_ptr<osg::Geometry> arrays = new osg::Geometry;
    arrays->setVertexArray(vertices.get());
    arrays->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, 16));

    // The pointers don't own anything; the references above keep the objects alive through the
    // loop.
    struct Case { Cluster* root; osg::Geometry* geometry; float pixelSize; const char* message; };
    const Case cases[] = {
        {0, 0, 4.0f, "Cannot build a cluster query graph: no cluster tree was given"},
        {tree.get(), 0, -1.0f, "Cannot build a cluster query graph: the pixel size is negative or not a number"},
        {tree.get(), 0, std::nanf(""), "Cannot build a cluster query graph: the pixel size is negative or not a number"},
        {bare.get(), 0, 4.0f, "Cannot build a cluster query graph: the tree has no vertex array"},
        {bare.get(), points.get(), 4.0f, "Cannot build a cluster query graph: the tree has no vertex array"},
        {tree.get(), arrays.get(), 4.0f,
         "Cannot build a cluster query graph: the geometry's first primitive set is not a DrawElementsUInt"},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.message);
        // A new capture for each case starts its count at zero. The two checks on it together
        // demand the expected message once and no other line beside it.
        yarlo_test::NotifyCapture capture(osg::WARN);
        ClusterQueryGraphSettings settings;
        settings.pixelSize = k.pixelSize;
        EXPECT_FALSE(createClusterQueryGraph(k.root, k.geometry, settings).valid());
        EXPECT_EQ(capture.count(osg::WARN, k.message), 1u);
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    // A refusal must leave the caller's geometry untouched: no primitive set added, and display
    // lists still on, unlike for a geometry that is accepted.
    EXPECT_EQ(arrays->getNumPrimitiveSets(), 1u);
    EXPECT_TRUE(arrays->getUseDisplayList());
}

} // namespace
