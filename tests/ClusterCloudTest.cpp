// The cloud node against its oracle, the scene helper's graph, under standalone culls.
#include "CullHarness.h"
#include "FrameHarness.h"
#include "TestSupport.h"
#include "CloudMaker.h"
#include "FlatTree.h"
#include "IOTestSupport.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/ClusterQueryGraph>
#include <yarlo/multiresolution/FlatClusterTree>

#include <osg/Switch>
#include <osgDB/Registry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <set>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;
namespace detail = yarlo::multiresolution::detail;
using yarlo_test::CullHarness;
using yarlo_test::pointList;

namespace {

using yarlo_test::Indices;

osg::ref_ptr<Cluster> terrainTree(unsigned int count, osg::ref_ptr<osg::Vec3Array>& vertices)
{
    vertices = new osg::Vec3Array;
    yarlo_test::makeTerrain(count, *vertices, nullptr);
    osg::ref_ptr<MTreeClusterBuilder> builder = new MTreeClusterBuilder(vertices.get(), new EuclideanDistanceMethod, 2, 0);
    const yarlo_test::ScopedNotifyLevel quiet(osg::WARN);
    return builder->build();
}

/// A terrain tree with every third cluster on a moved copy of the vertices:
/// boxes below a collapsed cluster then come from more than one array.
osg::ref_ptr<Cluster> movedCopyTree(osg::ref_ptr<osg::Vec3Array>& vertices)
{
    osg::ref_ptr<Cluster> root = terrainTree(5000, vertices);
    osg::ref_ptr<osg::Vec3Array> moved = new osg::Vec3Array(*vertices);
    for (osg::Vec3f& v : *moved) v += osg::Vec3f(300.0f, -40.0f, 25.0f);
    std::vector<Cluster*> pending(1, root.get());
    for (size_t k = 0; !pending.empty(); ++k)
    {
        Cluster* cluster = pending.back();
        pending.pop_back();
        if (k % 3 == 1) cluster->setVertexData(moved.get());
        for (const osg::ref_ptr<Cluster>& child : cluster->getClusterList()) pending.push_back(child.get());
    }
    return root;
}

/// A tree with what built trees lack: points in inner clusters, indices outside
/// the vertex array, a cluster below two parents, empty and childless clusters.
osg::ref_ptr<Cluster> oddTree(osg::ref_ptr<osg::Vec3Array>& vertices)
{
    vertices = yarlo_test::makeGrid(40, 40);
    for (osg::Vec3f& v : *vertices) v.z() = 3.0f * std::sin(v.x() / 5.0f);
    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices.get());
    std::mt19937 random(7);
    std::vector<Cluster*> clusters(1, root.get());
    std::vector<unsigned int> order(vertices->size());
    for (unsigned int i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    size_t next = 0;
    for (int k = 0; k < 300; ++k)
    {
        osg::ref_ptr<Cluster> c = new Cluster;
        c->setVertexData(vertices.get());
        const unsigned int take = random() % 9;  // 0 for some: centroid only, or nothing
        IndexDataList list;
        for (unsigned int t = 0; t < take && next < order.size(); ++t) list.push_back(order[next++]);
        if (k % 37 == 5) list.push_back(100000u + k);  // outside the array
        c->appendIndexDataList(list);
        clusters[random() % clusters.size()]->addCluster(c.get());
        clusters.push_back(c.get());
    }
    // A cluster that a second parent lists too.
    clusters[10]->addCluster(clusters[200]);
    // The leftover vertices in one deep leaf.
    IndexDataList rest(order.begin() + next, order.end());
    clusters.back()->appendIndexDataList(rest);
    return root;
}

/// A chain of clusters far deeper than built trees get: each holds one vertex of
/// a bent line and the next cluster, the last a few vertices. A cull that opens
/// it keeps a node open on every level.
osg::ref_ptr<Cluster> chainTree(osg::ref_ptr<osg::Vec3Array>& vertices)
{
    const unsigned int depth = 600;
    vertices = new osg::Vec3Array;
    for (unsigned int k = 0; k < depth + 4; ++k)
        vertices->push_back(osg::Vec3f(float(k % 40) * 5.0f, float(k / 40) * 12.0f, 2.0f * std::sin(float(k) / 7.0f)));
    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices.get());
    Cluster* last = root.get();
    for (unsigned int k = 0; k < depth; ++k)
    {
        last->appendIndexDataList(IndexDataList(1, k));
        osg::ref_ptr<Cluster> next = new Cluster;
        next->setVertexData(vertices.get());
        last->addCluster(next.get());
        last = next.get();
    }
    IndexDataList rest;
    for (unsigned int k = depth; k < vertices->size(); ++k) rest.push_back(k);
    last->appendIndexDataList(rest);
    return root;
}

struct RandomView
{
    osg::Matrixd projection, view;
    float lodScale;
    bool smallFeature;
    int width, height;
};

/// Eyes anywhere around and inside a box, looking anywhere (often away), with
/// perspective and orthographic projections and LOD scales from 0.3 to 3.3.
RandomView randomView(std::mt19937& random, const osg::BoundingBox& box)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    RandomView v;
    const osg::Vec3d size = box._max - box._min;
    // Each draw in a statement of its own: a call's arguments are evaluated
    // in an order each compiler picks, and every compiler must see the same
    // views. Drawn last axis first, the order the views were chosen in.
    auto inside = [&](double margin) {
        const double z = unit(random), y = unit(random), x = unit(random);
        return osg::Vec3d(box.xMin() - margin * size.x() + x * (1 + 2 * margin) * size.x(),
                          box.yMin() - margin * size.y() + y * (1 + 2 * margin) * size.y(),
                          box.zMin() - margin * size.x() + z * (size.z() + 2 * margin * size.x()));
    };
    const osg::Vec3d eye = inside(unit(random) < 0.3 ? 0.0 : 2.0);
    const osg::Vec3d centre = unit(random) < 0.7 ? osg::Vec3d(box.center()) + (inside(0.0) - osg::Vec3d(box.center())) * 0.3
                                                 : inside(1.0);
    const double upZ = unit(random), upY = unit(random), upX = unit(random);
    const osg::Vec3d up(upX - 0.5, upY - 0.5, upZ + 0.2);
    v.view.makeLookAt(eye, centre, up);
    v.width = 200 + int(unit(random) * 800);
    v.height = 200 + int(unit(random) * 800);
    const double aspect = double(v.width) / v.height;
    if (unit(random) < 0.8) v.projection.makePerspective(20.0 + 70.0 * unit(random), aspect, 0.5, 20000.0);
    else
    {
        const double half = size.length() * (0.05 + unit(random));
        v.projection.makeOrtho(-half * aspect, half * aspect, -half, half, -20000.0, 20000.0);
    }
    v.lodScale = float(0.3 + 3.0 * unit(random));
    v.smallFeature = unit(random) < 0.3;
    return v;
}

/// Culls `scene` as seen through `v` and returns the list it left; the list is
/// emptied first, so a scene the cull does not reach shows as empty.
Indices cullList(osg::Node& scene, osg::Geometry& geometry, const RandomView& v, int cullingMode = -1)
{
    CullHarness harness(v.width, v.height);
    harness.setProjection(v.projection);
    harness.setView(v.view);
    harness.visitor().setLODScale(v.lodScale);
    if (cullingMode >= 0) harness.visitor().setCullingMode(cullingMode);
    harness.setSmallFeatureCulling(v.smallFeature);
    if (geometry.getNumPrimitiveSets())
        if (osg::DrawElementsUInt* list = dynamic_cast<osg::DrawElementsUInt*>(geometry.getPrimitiveSet(0))) list->clear();
    harness.cull(scene);
    return pointList(geometry);
}

osg::BoundingBox boxOf(const osg::Vec3Array& vertices)
{
    osg::BoundingBox box;
    for (const osg::Vec3f& v : vertices) box.expandBy(v);
    return box;
}

struct TreeCase
{
    const char* name;
    std::function<osg::ref_ptr<Cluster>(osg::ref_ptr<osg::Vec3Array>&)> make;
    ClusterQueryGraphSettings settings;
};

ClusterQueryGraphSettings withSettings(float pixelSize, unsigned int maxDepth, unsigned int bucketSize)
{
    ClusterQueryGraphSettings s;
    s.pixelSize = pixelSize;
    s.maxDepth = maxDepth;
    s.bucketSize = bucketSize;
    return s;
}

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

/// Counts the culls that reach it, bounded by what it is given.
struct Probe : public osg::Group
{
    size_t reached = 0;
    void traverse(osg::NodeVisitor& nv) override
    {
        ++reached;
        osg::Group::traverse(nv);
    }
};

/// True when the toolkit's cull in view `v` reaches a node bounded by `sphere`.
bool reached(const osg::BoundingSphere& sphere, const RandomView& v, int mode)
{
    osg::ref_ptr<Probe> probe = new Probe;
    probe->setInitialBound(sphere);
    osg::ref_ptr<osg::Geometry> none = new osg::Geometry;
    cullList(*probe, *none, v, mode);
    return probe->reached > 0;
}

/// Every vertex of `vertices` inside `sphere`, but for rounding.
void expectHoldsEveryPoint(const osg::BoundingSphere& sphere, const osg::Vec3Array& vertices)
{
    const float slack = sphere.radius() * 1e-5f + 1e-5f;
    size_t outside = 0;
    for (const osg::Vec3f& v : vertices) outside += (v - sphere.center()).length() > sphere.radius() + slack;
    EXPECT_EQ(outside, 0u) << "of " << vertices.size() << " vertices, radius " << sphere.radius();
}

class CloudAgainstGraph : public ::testing::TestWithParam<TreeCase> {};

// Element for element the graph's list, over many views; the node is culled again
// and again, so reuse of the last view and of the last list is exercised too.
TEST_P(CloudAgainstGraph, EmitsTheGraphsListInEveryView)
{
    const TreeCase& c = GetParam();
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<Cluster> tree = c.make(vertices);
    osg::ref_ptr<ClusterQueryRootNode> graph = createClusterQueryGraph(tree.get(), 0, c.settings);
    ClusterCloudSettings cloudSettings;
    static_cast<ClusterQueryGraphSettings&>(cloudSettings) = c.settings;
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get(), 0, cloudSettings);
    ASSERT_TRUE(graph.valid());
    ASSERT_TRUE(cloud.valid());
    // The node frames the points themselves, within the graph's padded bound.
    EXPECT_LE(cloud->getBound().radius(), graph->getBound().radius());
    expectHoldsEveryPoint(cloud->getBound(), *vertices);

    std::mt19937 random(1234);
    const osg::BoundingBox box = boxOf(*vertices);
    size_t nonEmpty = 0, total = 0, rejected = 0;
    for (int k = 0; k < 200; ++k)
    {
        const RandomView v = randomView(random, box);
        // Every fifth view also culls against the near and far planes.
        const int mode = k % 5 == 4 ? int(osg::CullSettings::ENABLE_ALL_CULLING) : -1;
        const Indices expected = cullList(*graph, *graph->getGeometry(), v, mode);
        // Each way through the copy, and the one the node picks itself last.
        for (ClusterCloud::WalkMode walk :
             {ClusterCloud::WALK_ONE_BY_ONE, ClusterCloud::WALK_IN_BLOCKS, ClusterCloud::WALK_AUTOMATIC})
        {
            cloud->setWalkMode(walk);
            const Indices list = cullList(*cloud, *cloud->getGeometry(), v, mode);
            // The node is bounded by its points, the graph by padded cluster
            // boxes: where the view rejects the points' sphere, the graph's
            // list holds only points out of view or too small to see.
            if (list.empty() && !reached(cloud->getBound(), v, mode)) continue;
            ASSERT_EQ(list, expected) << c.name << ", view " << k << ", walk " << walk;
        }
        const Indices got = cullList(*cloud, *cloud->getGeometry(), v, mode);
        if (got.empty() && !reached(cloud->getBound(), v, mode))
        {
            ++rejected;
            continue;
        }
        ASSERT_EQ(got, expected) << c.name << ", view " << k;
        // (A cull that does not reach the node leaves the count of the last one that did.)
        if (!got.empty()) { EXPECT_EQ(cloud->getNumPointsEmitted(), got.size()); }
        nonEmpty += !expected.empty();
        total += expected.size();
    }
    // The views must show something most of the time, or the test proves little.
    EXPECT_LT(rejected, 20u) << c.name;
    EXPECT_GT(nonEmpty, 100u) << c.name;
    EXPECT_GT(total, 2000u) << c.name;
}

std::vector<TreeCase> cloudTrees()
{
    return {
        TreeCase{"terrain", [](osg::ref_ptr<osg::Vec3Array>& v) { return terrainTree(20000, v); }, ClusterQueryGraphSettings()},
        TreeCase{"terrain, every cluster mirrored", [](osg::ref_ptr<osg::Vec3Array>& v) { return terrainTree(5000, v); },
                 withSettings(4.0f, 64, 0)},
        TreeCase{"terrain, shallow and coarse", [](osg::ref_ptr<osg::Vec3Array>& v) { return terrainTree(5000, v); },
                 withSettings(12.0f, 4, 64)},
        TreeCase{"terrain, every vertex", [](osg::ref_ptr<osg::Vec3Array>& v) { return terrainTree(3000, v); },
                 withSettings(0.0f, 64, 16)},
        TreeCase{"flat grid, balanced", [](osg::ref_ptr<osg::Vec3Array>& v) {
                     v = yarlo_test::makeGrid(90, 90);
                     return yarlo_test::makeBalancedTree(v.get(), 3);
                 }, withSettings(4.0f, 64, 8)},
        TreeCase{"odd hand-made tree", oddTree, withSettings(4.0f, 6, 4)},
        TreeCase{"terrain, a third on a moved copy", movedCopyTree, withSettings(4.0f, 64, 16)},
        TreeCase{"chain 600 deep", chainTree, withSettings(0.5f, 1000, 0)}};
}

INSTANTIATE_TEST_SUITE_P(Trees, CloudAgainstGraph, ::testing::ValuesIn(cloudTrees()), yarlo_test::CaseName());

/// The flattened copy of a cloud, for comparing two clouds record for record.
struct CloudCopy : public ClusterCloud
{
    static const std::vector<Record>& records(const ClusterCloud& cloud) { return cloud.*(&CloudCopy::_records); }
    static const std::vector<uint32_t>& indices(const ClusterCloud& cloud) { return cloud.*(&CloudCopy::_indices); }
};

/// True when every cluster of `root` draws on the root's array.
bool onOneArray(Cluster* root)
{
    std::vector<Cluster*> pending(1, root);
    std::set<Cluster*> seen;
    while (!pending.empty())
    {
        Cluster* c = pending.back();
        pending.pop_back();
        if (!seen.insert(c).second) continue;
        if (c->getVertexData() != root->getVertexData()) return false;
        for (const osg::ref_ptr<Cluster>& child : c->getClusterList()) pending.push_back(child.get());
    }
    return true;
}

void expectSameCloud(const ClusterCloud& a, const ClusterCloud& b)
{
    const std::vector<ClusterCloud::Record>& ra = CloudCopy::records(a);
    const std::vector<ClusterCloud::Record>& rb = CloudCopy::records(b);
    ASSERT_EQ(ra.size(), rb.size());
    for (size_t k = 0; k < ra.size(); ++k)
        ASSERT_EQ(std::memcmp(&ra[k], &rb[k], sizeof(ClusterCloud::Record)), 0) << "record " << k;
    EXPECT_EQ(CloudCopy::indices(a), CloudCopy::indices(b));
    EXPECT_EQ(a.getBound().center(), b.getBound().center());
    EXPECT_EQ(a.getBound().radius(), b.getBound().radius());
}

class CloudFromFlat : public ::testing::TestWithParam<TreeCase> {};

// The cloud made from the flat tree is the cloud made from the clusters:
// the same records bit for bit, the same indices, and so the same list in
// every view.
TEST_P(CloudFromFlat, IsTheCloudOfTheClusters)
{
    const TreeCase& c = GetParam();
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<Cluster> tree = c.make(vertices);
    if (!onOneArray(tree.get())) GTEST_SKIP() << "a flat tree draws on one array";
    ClusterCloudSettings settings;
    static_cast<ClusterQueryGraphSettings&>(settings) = c.settings;
    detail::FlatTree flat;
    // Indices beyond the array are kept, as the clusters keep them.
    ASSERT_EQ(detail::flattenClusters(*tree, flat), "");
    flat.vertices = vertices;
    osg::ref_ptr<ClusterCloud> fromFlat = detail::createClusterCloud(flat, 0, settings);
    osg::ref_ptr<ClusterCloud> fromTree = createClusterCloud(tree.get(), 0, settings);
    ASSERT_TRUE(fromFlat.valid());
    ASSERT_TRUE(fromTree.valid());
    expectSameCloud(*fromFlat, *fromTree);
    if (HasFatalFailure()) return;
    EXPECT_EQ(fromFlat->getMemoryUsage(), fromTree->getMemoryUsage());

    std::mt19937 random(4321);
    const osg::BoundingBox box = boxOf(*vertices);
    size_t total = 0;
    for (int k = 0; k < 200; ++k)
    {
        const RandomView v = randomView(random, box);
        const Indices expected = cullList(*fromTree, *fromTree->getGeometry(), v);
        ASSERT_EQ(cullList(*fromFlat, *fromFlat->getGeometry(), v), expected) << c.name << ", view " << k;
        total += expected.size();
    }
    EXPECT_GT(total, 2000u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Trees, CloudFromFlat, ::testing::ValuesIn(cloudTrees()), yarlo_test::CaseName());

class ReadNode : public ::testing::TestWithParam<TreeCase> {};

// readNode makes its scene without clusters, from the file's flat form; it is
// the scene of the cluster tree readObject gives, in every encoding.
TEST_P(ReadNode, IsTheCloudOfTheTreeRead)
{
    const TreeCase& c = GetParam();
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<Cluster> tree = c.make(vertices);
    if (!onOneArray(tree.get())) GTEST_SKIP() << "the writers store one array";
    detail::FlatTree stored;
    stored.vertices = vertices;
    if (!detail::flattenClusters(*tree, stored).empty()) GTEST_SKIP() << "the writers refuse indices beyond the array";
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
    ASSERT_TRUE(rw);
    struct Encoding { const char* file; const char* options; };
    for (const Encoding& e : {Encoding{"read-node.cluster", ""}, Encoding{"read-node-compact.cluster", "compact"},
                              Encoding{"read-node.clusterb", ""}})
    {
        SCOPED_TRACE(e.file);
        // Each case runs in a process of its own, at the same time as the others.
        const std::string file = yarlo_test::outputPath(yarlo_test::testName(c.name) + "-" + e.file);
        osg::ref_ptr<osgDB::Options> options = new osgDB::Options(e.options);
        ASSERT_TRUE(rw->writeObject(*tree, file, options.get()).success());
        osgDB::ReaderWriter::ReadResult object = rw->readObject(file, 0);
        ASSERT_TRUE(object.success()) << object.message();
        osg::ref_ptr<ClusterCloud> expected = createClusterCloud(dynamic_cast<Cluster*>(object.getObject()));
        osgDB::ReaderWriter::ReadResult node = rw->readNode(file, 0);
        ClusterCloud* got = dynamic_cast<ClusterCloud*>(node.getNode());
        ASSERT_TRUE(expected.valid());
        ASSERT_TRUE(got) << node.message();
        expectSameCloud(*got, *expected);
        std::ifstream in(file.c_str(), std::ios::binary);
        osg::ref_ptr<osg::Node> streamed = rw->readNode(in, 0).getNode();
        ASSERT_TRUE(dynamic_cast<ClusterCloud*>(streamed.get()));
        expectSameCloud(*static_cast<ClusterCloud*>(streamed.get()), *expected);
        std::remove(file.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, ReadNode, ::testing::ValuesIn(cloudTrees()), yarlo_test::CaseName());

class FlatText : public ::testing::TestWithParam<TreeCase> {};

// The text written straight from the flat tree is the text the cluster writer
// makes of the tree it stands for, byte for byte: indented and compact, its
// top held once and held twice (the toolkit's UniqueID line).
TEST_P(FlatText, IsTheTextOfTheClusters)
{
    const TreeCase& c = GetParam();
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<Cluster> tree = c.make(vertices);
    std::string error;
    osg::ref_ptr<FlatClusterTree> flat = FlatClusterTree::fromClusters(*tree, error);
    if (!flat) GTEST_SKIP() << error;
    ASSERT_EQ(tree->referenceCount(), 1);
    for (bool twice : {false, true})
        for (const char* options : {"", "compact"})
        {
            SCOPED_TRACE(std::string(twice ? "held twice, " : "held once, ") + (*options ? options : "indented"));
            const osg::ref_ptr<Cluster> treeAgain = twice ? tree : osg::ref_ptr<Cluster>();
            const osg::ref_ptr<FlatClusterTree> flatAgain = twice ? flat : osg::ref_ptr<FlatClusterTree>();
            osg::ref_ptr<osgDB::Options> o = new osgDB::Options(options);
            const std::string expected = yarlo_test::writeToString(*tree, o.get());
            // Compared whole, not printed: a difference is megabytes of text.
            EXPECT_TRUE(yarlo_test::writeToString(*flat, o.get()) == expected);
            const size_t second = expected.find('\n') + 1;
            EXPECT_EQ(expected.compare(second, expected.find('\n', second) - second,
                                       std::string(*options ? "" : "  ") + "UniqueID Cluster_0") == 0, twice);
        }
}

INSTANTIATE_TEST_SUITE_P(Trees, FlatText, ::testing::ValuesIn(cloudTrees()), yarlo_test::CaseName());

// readNode takes the cloud's settings from the options: the cloud they give,
// in either encoding; a value out of range is refused by name.
TEST(ReadNode, TakesTheCloudSettingsFromTheOptions)
{
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
    ASSERT_TRUE(rw);
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<Cluster> tree = terrainTree(3000, vertices);
    for (const char* name : {"options.clusterb", "options.cluster"})
    {
        SCOPED_TRACE(name);
        const std::string file = yarlo_test::outputPath(name);
        ASSERT_TRUE(rw->writeObject(*tree, file, 0).success());
        struct Case { const char* options; float pixelSize; unsigned int maxDepth, bucketSize, pointBudget; };
        for (const Case& c : {Case{"pointBudget=123", 4.0f, 64, 16, 123}, Case{"pixelSize=0 bucketSize=0", 0.0f, 64, 0, 0},
                              Case{"compact maxDepth=3 pixelSize=12.5", 12.5f, 3, 16, 0}})
        {
            SCOPED_TRACE(c.options);
            osg::ref_ptr<osgDB::Options> options = new osgDB::Options(c.options);
            osgDB::ReaderWriter::ReadResult node = rw->readNode(file, options.get());
            ClusterCloud* got = dynamic_cast<ClusterCloud*>(node.getNode());
            ASSERT_TRUE(got) << node.message();
            ClusterCloudSettings settings;
            settings.pixelSize = c.pixelSize;
            settings.maxDepth = c.maxDepth;
            settings.bucketSize = c.bucketSize;
            settings.pointBudget = c.pointBudget;
            osg::ref_ptr<ClusterCloud> expected = createClusterCloud(tree.get(), 0, settings);
            ASSERT_TRUE(expected.valid());
            EXPECT_EQ(got->getPointBudget(), c.pointBudget);
            expectSameCloud(*got, *expected);
        }
        for (const char* bad : {"pixelSize=-1", "pixelSize=abc", "pixelSize=nan", "maxDepth=-3", "bucketSize=",
                                "pointBudget=99999999999", "maxDepth=+2"})
        {
            osg::ref_ptr<osgDB::Options> options = new osgDB::Options(bad);
            osgDB::ReaderWriter::ReadResult node = rw->readNode(file, options.get());
            EXPECT_FALSE(node.getNode()) << bad;
            EXPECT_EQ(node.message().rfind(std::string("Bad reader option ") + bad + ":", 0), 0u) << node.message();
        }
        std::remove(file.c_str());
    }
}

// Text the flat form does not take as it comes (indices after a child, an
// end inside a block, an index beyond the vertices) is read again as a
// cluster tree: the same scene, or the same message, as from readObject.
TEST(ReadNode, TextTheFlatFormLeavesIsReadAsClusters)
{
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
    ASSERT_TRUE(rw);
    const std::string head = "yarlo::multiresolution::Cluster {\nVertexData 4 {\n0 0 0\n1 2 0\n2 4 0\n3 6 0\n}\n";
    struct Text { const char* name; std::string text; };
    for (const Text& t : {
             Text{"as written", head + "IndexDataList 1 {\n0\n}\nyarlo::multiresolution::Cluster {\nIndexDataList 3 {\n1\n2\n3\n}\n}\n}\n"},
             Text{"indices after a child", head + "yarlo::multiresolution::Cluster {\nIndexDataList 2 {\n1\n2\n}\n}\n"
                                                   "IndexDataList 2 {\n0\n3\n}\n}\n"},
             Text{"cut inside a block", head + "IndexDataList 1 {\n0\n}\nyarlo::multiresolution::Cluster {\nIndexDataList 3 {\n1\n2\n"},
             Text{"an index beyond the vertices", head + "IndexDataList 2 {\n0\n9\n}\n}\n"}})
    {
        SCOPED_TRACE(t.name);
        std::istringstream forObject(t.text), forNode(t.text);
        yarlo_test::NotifyCapture quiet(osg::WARN);
        osgDB::ReaderWriter::ReadResult object = rw->readObject(forObject, 0);
        osgDB::ReaderWriter::ReadResult node = rw->readNode(forNode, 0);
        EXPECT_EQ(node.message(), object.message());
        Cluster* tree = dynamic_cast<Cluster*>(object.getObject());
        ClusterCloud* got = dynamic_cast<ClusterCloud*>(node.getNode());
        ASSERT_EQ(got != 0, tree != 0) << node.message();
        if (!tree) continue;
        osg::ref_ptr<ClusterCloud> expected = createClusterCloud(tree);
        ASSERT_TRUE(expected.valid());
        expectSameCloud(*got, *expected);
    }
}

// A large cloud frees its arrays as it goes (so the memory can be handed
// back), but what others still hold stays whole.
TEST(ClusterCloud, ALargeCloudGoneLeavesWhatOthersHold)
{
    osg::ref_ptr<osg::Vec3Array> vertices = yarlo_test::makeGrid(1000, 600);
    osg::ref_ptr<FlatClusterTree> tree = FlatClusterTree::buildKDTree(vertices.get());
    ASSERT_TRUE(tree.valid());
    osg::ref_ptr<osg::Node> scene = tree->createScene();
    osg::ref_ptr<ClusterCloud> cloud = dynamic_cast<ClusterCloud*>(scene.get());
    scene = 0;
    ASSERT_TRUE(cloud.valid());
    ASSERT_GE(cloud->getMemoryUsage(), size_t(8) << 20) << "the cloud must be large enough to give memory back";
    osg::ref_ptr<osg::Geometry> geometry = cloud->getGeometry();
    const osg::PrimitiveSet* list = geometry->getPrimitiveSet(0);
    cloud = 0;
    ASSERT_EQ(geometry->getVertexArray()->getNumElements(), vertices->size());
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(geometry->getPrimitiveSet(0), list);
    EXPECT_EQ(*static_cast<const osg::Vec3Array*>(geometry->getVertexArray()), *vertices);
}

TEST(ClusterCloud, RefusesWhatTheSceneHelperRefuses)
{
    osg::ref_ptr<osg::Vec3Array> vertices = yarlo_test::makeGrid(4, 4);
    osg::ref_ptr<Cluster> noVertices = new Cluster;
    osg::ref_ptr<Cluster> tree = yarlo_test::makeBalancedTree(vertices.get(), 2);
    osg::ref_ptr<osg::Geometry> arrays = new osg::Geometry;
    arrays->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::POINTS, 0, 4));
    ClusterCloudSettings negative;
    negative.pixelSize = -1.0f;
    yarlo_test::NotifyCapture capture;
    EXPECT_FALSE(createClusterCloud(0).valid());
    EXPECT_FALSE(createClusterCloud(noVertices.get()).valid());
    EXPECT_FALSE(createClusterCloud(tree.get(), arrays.get()).valid());
    EXPECT_FALSE(createClusterCloud(tree.get(), 0, negative).valid());
    for (const char* reason : {"no cluster tree was given", "the tree has no vertex array",
                               "the geometry's first primitive set is not a DrawElementsUInt",
                               "the pixel size is negative or not a number"})
        EXPECT_EQ(capture.count(osg::WARN, std::string("Cannot build a cluster cloud: ") + reason), 1u) << reason;
    EXPECT_EQ(capture.lines().size(), 4u);
    EXPECT_EQ(arrays->getNumPrimitiveSets(), 1u);
}

struct ProgressCalls : public BuildProgressCallback
{
    std::vector<std::pair<std::uint64_t, std::uint64_t> > calls;
    void progress(std::uint64_t done, std::uint64_t total) override { calls.push_back({done, total}); }
};

struct ProgressCase
{
    const char* name;
    std::function<osg::ref_ptr<Cluster>(osg::ref_ptr<osg::Vec3Array>&)> make;
    /// Enough clusters that every one of the three passes must report inside its share.
    bool large;
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }

class CloudProgress : public ::testing::TestWithParam<ProgressCase> {};

// From 0 to three times the vertex count, never back, in a bounded number of
// calls; and a cloud made with progress from a tree whose boxes and centroids
// are not computed yet (the passes then compute them cluster by cluster) draws
// what the graph of an identical fresh tree draws.
TEST_P(CloudProgress, RunsFromZeroToTotalAndChangesNothing)
{
    const ProgressCase& c = GetParam();
    osg::ref_ptr<osg::Vec3Array> vertices, sameVertices;
    osg::ref_ptr<Cluster> tree = c.make(vertices);
    osg::ref_ptr<Cluster> same = c.make(sameVertices);
    ClusterCloudSettings settings;
    settings.pixelSize = 4.0f;
    settings.bucketSize = 4;
    osg::ref_ptr<ProgressCalls> counter = new ProgressCalls;
    settings.progressCallback = counter;
    yarlo_test::NotifyCapture capture;
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get(), 0, settings);
    ASSERT_TRUE(cloud.valid());
    osg::ref_ptr<ClusterQueryRootNode> graph = createClusterQueryGraph(same.get(), 0, settings);

    const std::uint64_t total = 3ull * vertices->size();
    const std::vector<std::pair<std::uint64_t, std::uint64_t> >& calls = counter->calls;
    ASSERT_GE(calls.size(), 2u);
    EXPECT_LE(calls.size(), 205u);
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t(0), total));
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    std::vector<bool> passReported(3, false);
    for (size_t k = 0; k < calls.size(); ++k)
    {
        EXPECT_EQ(calls[k].second, total);
        if (k) { EXPECT_GE(calls[k].first, calls[k - 1].first); }
        const std::uint64_t done = calls[k].first;
        if (done % vertices->size() != 0 && done < total) passReported[done / vertices->size()] = true;
    }
    for (int pass = 0; c.large && pass < 3; ++pass) EXPECT_TRUE(passReported[pass]) << "pass " << pass << " told nothing";

    std::mt19937 random(99);
    const osg::BoundingBox box = boxOf(*vertices);
    size_t shown = 0;
    for (int k = 0; k < 30; ++k)
    {
        const RandomView v = randomView(random, box);
        const Indices expected = cullList(*graph, *graph->getGeometry(), v);
        const Indices got = cullList(*cloud, *cloud->getGeometry(), v);
        // Where the view rejects the points' own sphere, the graph shows only
        // points out of view (see EmitsTheGraphsListInEveryView).
        if (got.empty() && !reached(cloud->getBound(), v, -1)) continue;
        ASSERT_EQ(got, expected) << "view " << k;
        shown += expected.size();
    }
    EXPECT_GT(shown, 500u);
}

INSTANTIATE_TEST_SUITE_P(Trees, CloudProgress, ::testing::Values(
    ProgressCase{"terrain", [](osg::ref_ptr<osg::Vec3Array>& v) { return terrainTree(12000, v); }, true},
    ProgressCase{"flat grid, balanced", [](osg::ref_ptr<osg::Vec3Array>& v) {
                     v = yarlo_test::makeGrid(90, 90);
                     return yarlo_test::makeBalancedTree(v.get(), 3);
                 }, false},
    ProgressCase{"odd hand-made tree", oddTree, false}),
    yarlo_test::CaseName());

TEST(ClusterCloud, RefusedInputCallsNoProgress)
{
    osg::ref_ptr<Cluster> noVertices = new Cluster;
    ClusterCloudSettings settings;
    osg::ref_ptr<ProgressCalls> counter = new ProgressCalls;
    settings.progressCallback = counter;
    yarlo_test::NotifyCapture capture;
    EXPECT_FALSE(createClusterCloud(0, 0, settings).valid());
    EXPECT_FALSE(createClusterCloud(noVertices.get(), 0, settings).valid());
    EXPECT_TRUE(counter->calls.empty());
}

/// The tree and its cloud are made once for the tests below.
class CloudFixture : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            tree = terrainTree(20000, vertices);
            graph = createClusterQueryGraph(tree.get());
        }

        osg::ref_ptr<osg::Vec3Array> vertices;
        osg::ref_ptr<Cluster> tree;
        osg::ref_ptr<ClusterQueryRootNode> graph;
};

TEST_F(CloudFixture, KeepsNoReferenceToTheTree)
{
    osg::observer_ptr<Cluster> watch = tree.get();
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    graph = 0;
    tree = 0;
    EXPECT_FALSE(watch.valid()) << "the cloud keeps the cluster tree alive";
    CullHarness harness;
    harness.lookAt(osg::Vec3d(100, -60, 70), osg::Vec3d(100, 100, 0));
    harness.cull(*cloud);
    EXPECT_GT(cloud->getNumPointsEmitted(), 100u);
    // A record is at most 32 bytes of what the graph's cull could reach.
    EXPECT_EQ(sizeof(ClusterCloud::Record), 32u);
}

// What the cloud keeps, its point list and working storage after a close cull
// included, stays within 40 bytes for every node of the graph it stands for.
TEST_F(CloudFixture, HoldsAtMostFortyBytesAGraphNode)
{
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    CullHarness harness;
    harness.lookAt(osg::Vec3d(100, -60, 70), osg::Vec3d(100, 100, 0));
    harness.cull(*cloud);
    ASSERT_GT(cloud->getNumPointsEmitted(), 100u);
    size_t nodes = 0;
    std::vector<osg::Node*> pending(1, graph.get());
    while (!pending.empty())
    {
        osg::Node* node = pending.back();
        pending.pop_back();
        ++nodes;
        if (osg::Group* group = node->asGroup())
            for (unsigned int k = 0; k < group->getNumChildren(); ++k) pending.push_back(group->getChild(k));
    }
    EXPECT_LE(cloud->getMemoryUsage(), 40 * nodes) << nodes << " graph nodes";
}

TEST_F(CloudFixture, StandingStillReusesTheListWithoutUploading)
{
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    osg::DrawElementsUInt* list = static_cast<osg::DrawElementsUInt*>(cloud->getGeometry()->getPrimitiveSet(0));
    ASSERT_TRUE(cloud->getGeometry()->getUseVertexBufferObjects());
    CullHarness harness;
    harness.lookAt(osg::Vec3d(100, -60, 70), osg::Vec3d(100, 100, 0));
    harness.cull(*cloud);
    const Indices first = pointList(*cloud->getGeometry());
    const unsigned int uploads = list->getModifiedCount();
    EXPECT_GT(uploads, 0u);
    ASSERT_FALSE(first.empty());
    harness.cull(*cloud);
    harness.cull(*cloud);
    EXPECT_EQ(list->getModifiedCount(), uploads) << "an unchanged view uploaded the list again";
    EXPECT_EQ(pointList(*cloud->getGeometry()), first);

    // A new view fills and dirties the list; so does a new LOD scale.
    harness.lookAt(osg::Vec3d(100, -300, 250), osg::Vec3d(100, 100, 0));
    harness.cull(*cloud);
    EXPECT_GT(list->getModifiedCount(), uploads);
    const unsigned int moved = list->getModifiedCount();
    EXPECT_NE(pointList(*cloud->getGeometry()), first);
    harness.visitor().setLODScale(3.0f);
    harness.cull(*cloud);
    EXPECT_GT(list->getModifiedCount(), moved);
    // A changed budget is a new view too.
    const unsigned int scaled = list->getModifiedCount();
    cloud->setPointBudget(10);
    harness.cull(*cloud);
    EXPECT_GT(list->getModifiedCount(), scaled);
    EXPECT_LE(cloud->getNumPointsEmitted(), 10u);

    // A list emptied by someone else is filled again, even for the same view.
    cloud->setPointBudget(0);
    harness.cull(*cloud);
    const Indices again = pointList(*cloud->getGeometry());
    list->clear();
    harness.cull(*cloud);
    EXPECT_EQ(pointList(*cloud->getGeometry()), again);
}

TEST_F(CloudFixture, SameListWithAndWithoutBufferObjects)
{
    ClusterCloudSettings plain;
    plain.useBufferObjects = false;
    osg::ref_ptr<ClusterCloud> a = createClusterCloud(tree.get());
    osg::ref_ptr<ClusterCloud> b = createClusterCloud(tree.get(), 0, plain);
    EXPECT_FALSE(b->getGeometry()->getUseVertexBufferObjects());
    CullHarness harness;
    harness.lookAt(osg::Vec3d(100, -60, 70), osg::Vec3d(100, 100, 0));
    harness.cull(*a);
    harness.cull(*b);
    EXPECT_EQ(pointList(*a->getGeometry()), pointList(*b->getGeometry()));
    EXPECT_EQ(static_cast<osg::DrawElementsUInt*>(b->getGeometry()->getPrimitiveSet(0))->getModifiedCount(), 0u);
}

/// The unbudgeted list of `cloud` for `harness`'s view.
Indices unbudgeted(ClusterCloud& cloud, CullHarness& harness)
{
    const unsigned int budget = cloud.getPointBudget();
    cloud.setPointBudget(0);
    harness.cull(cloud);
    cloud.setPointBudget(budget);
    return pointList(*cloud.getGeometry());
}

TEST_F(CloudFixture, BudgetHoldsExactly)
{
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get());
    std::mt19937 random(99);
    const osg::BoundingBox box = boxOf(*vertices);
    size_t tested = 0;
    for (int k = 0; k < 30; ++k)
    {
        const RandomView v = randomView(random, box);
        CullHarness harness(v.width, v.height);
        harness.setProjection(v.projection);
        harness.setView(v.view);
        harness.visitor().setLODScale(v.lodScale);
        // A view that rejects the node leaves its list as the last cull made it.
        osg::ref_ptr<Probe> probe = new Probe;
        probe->setInitialBound(cloud->getBound());
        harness.cull(*probe);
        if (probe->reached == 0) continue;
        const Indices all = unbudgeted(*cloud, harness);
        if (all.empty()) continue;
        ++tested;

        // A budget the view does not reach changes nothing, element for element.
        cloud->setPointBudget(unsigned(all.size()));
        harness.cull(*cloud);
        ASSERT_EQ(pointList(*cloud->getGeometry()), all) << "view " << k;

        for (unsigned int budget : {1u, 2u, 7u, 50u, 333u, 1000u, unsigned(all.size()) - 1})
        {
            if (budget == 0 || budget >= all.size()) continue;
            cloud->setPointBudget(budget);
            harness.cull(*cloud);
            const Indices got = pointList(*cloud->getGeometry());
            ASSERT_LE(got.size(), budget) << "view " << k;
            EXPECT_EQ(cloud->getNumPointsEmitted(), got.size());
            ASSERT_GE(got.size(), 1u) << "the root's representative went";
            // The budget is used: an opening here costs at most a bucket and two centroids.
            EXPECT_GE(got.size() + 18, budget) << "view " << k;
            // Every point drawn under a budget is a vertex, drawn once.
            Indices unique = got;
            std::sort(unique.begin(), unique.end());
            EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end());
            EXPECT_LT(unique.back(), vertices->size());
        }
    }
    // Most views see the cloud, or the test proves little.
    EXPECT_GT(tested, 15u);
}

// Two clusters of 40 points, one near the eye and one far: with room to open one,
// the budget opens the one larger on screen.
TEST(ClusterCloudBudget, OpensTheLargestFirstAndKeepsTheRoot)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices.get());
    osg::ref_ptr<Cluster> sides[2];
    for (int side = 0; side < 2; ++side)
    {
        sides[side] = new Cluster;
        sides[side]->setVertexData(vertices.get());
        IndexDataList own;
        for (int k = 0; k < 40; ++k)
        {
            own.push_back(unsigned(vertices->size()));
            // Near side at y = 0..8, far side at y = 300..308.
            vertices->push_back(osg::Vec3f(float(k % 8), 300.0f * side + float(k / 8) * 2.0f, 0.0f));
        }
        // Each side: one cluster holding its 40 points below a centroid-only cluster.
        osg::ref_ptr<Cluster> leaf = new Cluster;
        leaf->setVertexData(vertices.get());
        leaf->appendIndexDataList(own);
        sides[side]->addCluster(leaf.get());
        root->addCluster(sides[side].get());
    }
    ClusterCloudSettings settings;
    settings.pixelSize = 0.5f;
    settings.bucketSize = 0;
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(root.get(), 0, settings);
    CullHarness harness;
    harness.lookAt(osg::Vec3d(4, -30, 20), osg::Vec3d(4, 150, 0));
    const Indices all = unbudgeted(*cloud, harness);
    ASSERT_EQ(all.size(), 80u) << "both sides open without a budget";

    // Room for the root's two children's centroids, then one side's 40 points.
    cloud->setPointBudget(41);
    harness.cull(*cloud);
    Indices got = pointList(*cloud->getGeometry());
    ASSERT_EQ(got.size(), 41u);
    for (unsigned int near = 0; near < 40; ++near)
        EXPECT_NE(std::find(got.begin(), got.end(), near), got.end()) << "near point " << near << " missing";

    // One point: the root's centroid alone.
    cloud->setPointBudget(1);
    harness.cull(*cloud);
    got = pointList(*cloud->getGeometry());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], root->computeCentroid(osg::ref_ptr<DistanceMethod>(new EuclideanDistanceMethod).get()));

    // A root holding more points than the budget shows its first ones only.
    osg::ref_ptr<Cluster> big = new Cluster;
    big->setVertexData(vertices.get());
    IndexDataList many;
    for (unsigned int k = 0; k < 80; ++k) many.push_back(79 - k);
    big->appendIndexDataList(many);
    ClusterCloudSettings capped;
    capped.pointBudget = 5;
    osg::ref_ptr<ClusterCloud> single = createClusterCloud(big.get(), 0, capped);
    harness.cull(*single);
    EXPECT_EQ(pointList(*single->getGeometry()), Indices({79, 78, 77, 76, 75}));
}

// Real frames: the graph with client arrays, the cloud with and without buffer
// objects, the camera moving from frame to frame; every frame's pixels alike.
TEST_F(CloudFixture, FramesMatchTheGraphWithAndWithoutBufferObjects)
{
    yarlo_test::FrameHarness harness(320, 240);
    if (!harness.unavailableReason().empty()) GTEST_SKIP() << harness.unavailableReason();
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    for (const osg::Vec3f& v : *vertices) colours->push_back(osg::Vec4(v.x() / 200.0f, v.y() / 200.0f, 0.5f + v.z() / 40.0f, 1.0f));
    auto geometry = [&]() {
        osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
        g->setVertexArray(vertices.get());
        g->setColorArray(colours.get(), osg::Array::BIND_PER_VERTEX);
        g->setUseVertexBufferObjects(false);
        g->setInitialBound(tree->computeBound());
        g->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        return g;
    };
    osg::ref_ptr<osg::Geometry> graphGeometry = geometry();
    osg::ref_ptr<ClusterQueryRootNode> graphScene = createClusterQueryGraph(tree.get(), graphGeometry.get());
    ClusterCloudSettings plain;
    plain.useBufferObjects = false;
    osg::ref_ptr<ClusterCloud> buffered = createClusterCloud(tree.get(), geometry().get());
    osg::ref_ptr<ClusterCloud> client = createClusterCloud(tree.get(), geometry().get(), plain);
    ASSERT_TRUE(buffered->getGeometry()->getUseVertexBufferObjects());
    ASSERT_FALSE(client->getGeometry()->getUseVertexBufferObjects());
    osg::ref_ptr<osg::Switch> scenes = new osg::Switch;
    scenes->addChild(graphScene.get(), false);
    scenes->addChild(buffered.get(), false);
    scenes->addChild(client.get(), false);
    harness.setScene(scenes.get());
    harness.camera().setProjectionMatrixAsPerspective(50.0, 320.0 / 240.0, 1.0, 5000.0);

    const osg::Vec3d eyes[] = {{100, -60, 70}, {100, -300, 250}, {30, 20, 15}, {100, -1400, 900}, {100, -60, 70}, {180, 150, 30}};
    size_t lit = 0;
    for (const osg::Vec3d& eye : eyes)
    {
        harness.camera().setViewMatrixAsLookAt(eye, osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
        std::vector<unsigned char> pictures[3];
        for (unsigned int k = 0; k < 3; ++k)
        {
            scenes->setSingleChildOn(k);
            harness.frame();
            const osg::Image& image = harness.image();
            pictures[k].assign(image.data(), image.data() + image.getTotalSizeInBytes());
        }
        EXPECT_EQ(pointList(*buffered->getGeometry()), pointList(*graphGeometry));
        EXPECT_TRUE(pictures[1] == pictures[0]) << "buffer objects: a frame unlike the graph's, eye " << eye.x() << " " << eye.y() << " " << eye.z();
        EXPECT_TRUE(pictures[2] == pictures[0]) << "client arrays: a frame unlike the graph's, eye " << eye.x() << " " << eye.y() << " " << eye.z();
        lit += harness.litPixels().size();
    }
    EXPECT_GT(lit, 5000u) << "the frames show too little to compare";
}

} // namespace
