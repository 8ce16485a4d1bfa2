// The flat tree applications build, save, load and draw without clusters:
// the builder's tree, the reader's files and the reader's scene, each
// against the way through Cluster objects.
#include "BuilderSupport.h"
#include "IOTestSupport.h"
#include "TestSupport.h"
#include "FlatTree.h"

#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/FlatClusterTree>

#include <osg/MatrixTransform>
#include <osgDB/Options>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

// A named input for the build tests. It holds a function rather than an array, so the points are
// made only when a test body calls make, and each test gets an array of its own.
struct PointsCase
{
    std::string name;
    std::function<osg::ref_ptr<osg::Vec3Array>()> make;
};

// GoogleTest finds this overload by its name and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const PointsCase& c, std::ostream* out) { *out << c.name; }

// Scatters n points over a 100 by 100 area with a wavy height. A copiesEvery of 0 makes no copies;
// 3 makes points 1, 4, 7 and so on repeat the one before. Point 0 is never a copy, so back()
// always has an element to return.
osg::ref_ptr<osg::Vec3Array> terrain(unsigned int n, unsigned int copiesEvery)
{
    // The fixed seed makes repeated calls with the same arguments return the same points, so a
    // failure can be reproduced.
    std::mt19937 random(99);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    for (unsigned int i = 0; i < n; ++i)
    {
        if (copiesEvery && i % copiesEvery == 1) { v->push_back(v->back()); continue; }
        // The two declarators are evaluated in order, so x takes the first draw and y the second.
        // Drawing both as arguments of one constructor call would leave that order open.
        const float x = u(random), y = u(random);
        v->push_back(osg::Vec3(x, y, 4.0f * std::sin(x / 9.0f) * std::cos(y / 7.0f)));
    }
    return v;
}

std::vector<PointsCase> pointsCases()
{
    return {
        {"one point", [] { return terrain(1, 0); }},
        {"two points", [] { return terrain(2, 0); }},
        {"three points", [] { return terrain(3, 0); }},
        {"one position five times", [] {
             osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
             // All five points coincide, so no distance can tell them apart and the builders must
             // still split or stop in the same way.
             v->resize(5, osg::Vec3(1, 2, 3));
             return v;
         }},
        {"terrain", [] { return terrain(20000, 0); }},
        {"terrain, every third point a copy", [] { return terrain(6000, 3); }},
        {"flat grid", [] {
             osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
             // A 60 by 60 grid with unit steps: i = 61 lands on (1, 1, 0). Its many equal
             // distances and coordinates make ties, which both ways of building must resolve
             // alike.
             for (int i = 0; i < 3600; ++i) v->push_back(osg::Vec3(i % 60, i / 60, 0));
             return v;
         }},
    };
}

// Returns what the writer puts out for the tree; the option string picks the encoding, and the
// empty one leaves the writer's default.
std::string bytesOf(const osg::Object& tree, const char* options)
{
    osg::ref_ptr<osgDB::Options> o = new osgDB::Options(options);
    return yarlo_test::writeToString(tree, o.get());
}


/// Records every progress call.
struct Calls : public BuildProgressCallback
{
    std::vector<std::pair<std::uint64_t, std::uint64_t> > calls;
    void progress(std::uint64_t done, std::uint64_t total) override { calls.push_back({done, total}); }
};

class FlatBuild : public ::testing::TestWithParam<PointsCase> {};

// The flat M-tree and Kd-tree are the builders' trees: the same files in both encodings,
// the same counts, the same clusters when asked for, the same scene.
TEST_P(FlatBuild, IsTheBuildersTree)
{
    osg::ref_ptr<osg::Vec3Array> vertices = GetParam().make();
    osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
    attributes->setOrigin(osg::Vec3d(1e6, 2e6, 30.5));
    osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray;
    // One colour per vertex. The remainders stay below 256 and their combination repeats only
    // after 251 * 13 = 3263 vertices, so colours given to the wrong points would show in the
    // files.
    for (unsigned int i = 0; i < vertices->size(); ++i) colours->push_back(osg::Vec4ub(i % 251, i % 13, 7, 255));
    attributes->setColours(colours.get());

    osg::ref_ptr<DistanceMethod> euclidean = new EuclideanDistanceMethod;
    for (const bool mtree : {true, false})
    {
        SCOPED_TRACE(mtree ? "M-tree" : "Kd-tree");
        osg::ref_ptr<IClusterBuilder> builder;
        if (mtree) builder = new MTreeClusterBuilder(vertices.get(), euclidean.get(), 2, 0);
        else builder = new KDTreeClusterBuilder(vertices.get(), euclidean.get(), 2, 0);
        osg::ref_ptr<Cluster> built = builder->build();
        ASSERT_TRUE(built.valid());
        // The builder is given only the vertices, so the attributes are attached afterwards; the
        // flat builds take them as an argument. They must be in place before the files are
        // compared.
        built->setPointAttributes(attributes.get());

        osg::ref_ptr<Calls> calls = new Calls;
        osg::ref_ptr<FlatClusterTree> flat = mtree ? FlatClusterTree::buildMTree(vertices.get(), attributes.get(), calls.get())
                                                   : FlatClusterTree::buildKDTree(vertices.get(), attributes.get(), calls.get());
        ASSERT_TRUE(flat.valid());
        // Pointer equality: the flat tree shares the caller's array and attributes instead of
        // copying them.
        EXPECT_EQ(flat->getVertexData(), vertices.get());
        EXPECT_EQ(flat->getPointAttributes(), attributes.get());

        // Compared whole, not printed: a difference is megabytes of bytes.
        EXPECT_TRUE(bytesOf(*flat, "binary") == bytesOf(*built, "binary"));
        EXPECT_TRUE(bytesOf(*flat, "compact") == bytesOf(*built, "compact"));
        EXPECT_TRUE(bytesOf(*flat, "") == bytesOf(*built, ""));
        yarlo_test::expectSameStatistics(flat->computeTreeStatistics(), builder->getTreeStatistics());
        const osg::BoundingBox box = flat->computeBound(), builtBox = built->computeBound();
        // The corners are compared without a tolerance, since both boxes must come from the same
        // coordinates.
        EXPECT_TRUE(box._min == builtBox._min && box._max == builtBox._max);
        osg::ref_ptr<Cluster> clusters = flat->makeClusters();
        ASSERT_TRUE(clusters.valid());
        yarlo_test::expectSameTree(*built, *clusters);

        // Progress: from 0 to the total, never backwards, as the builder's contract has it.
        ASSERT_FALSE(calls->calls.empty());
        EXPECT_EQ(calls->calls.front().first, 0u);
        EXPECT_EQ(calls->calls.back().first, calls->calls.back().second);
        // Starts at 1 so that k - 1 stays valid. Equal neighbours are allowed: a repeated count is
        // not a step backwards.
        for (size_t k = 1; k < calls->calls.size(); ++k) EXPECT_LE(calls->calls[k - 1].first, calls->calls[k].first);
    }
}

INSTANTIATE_TEST_SUITE_P(Points, FlatBuild, ::testing::ValuesIn(pointsCases()), yarlo_test::CaseName());

// A tree that must not be written; fill puts its content into the empty flat tree it is handed.
struct RefusedText
{
    const char* name;
    std::function<void(detail::FlatTree&)> fill;
};

void PrintTo(const RefusedText& c, std::ostream* os) { *os << c.name; }

class FlatTextRefused : public ::testing::TestWithParam<RefusedText> {};

// What the cluster writer refuses to write, the flat writer refuses with the
// same message, and writes nothing of it.
TEST_P(FlatTextRefused, AsTheClusterWriterRefusesIt)
{
    osg::ref_ptr<FlatClusterTree> flat = new FlatClusterTree;
    // Writes straight into the flat arrays, past the builders, which is how an index without a
    // vertex can get into the tree.
    GetParam().fill(flat->flat());
    // Null for the empty tree. The cluster writer then has nothing to be compared with, and the
    // fixed message below is expected instead.
    osg::ref_ptr<Cluster> clusters = flat->makeClusters();
    const std::string expected = clusters ? std::string() : "The flat tree is empty";
    for (const char* options : {"", "compact"})
    {
        SCOPED_TRACE(options);
        osg::ref_ptr<osgDB::Options> o = new osgDB::Options(options);
        std::ostringstream fromFlat, fromClusters;
        const osgDB::ReaderWriter::WriteResult got = yarlo_test::clusterReaderWriter().writeObject(*flat, fromFlat, o.get());
        EXPECT_FALSE(got.success());
        if (clusters)
        {
            const osgDB::ReaderWriter::WriteResult want =
                yarlo_test::clusterReaderWriter().writeObject(*clusters, fromClusters, o.get());
            EXPECT_FALSE(want.success());
            EXPECT_EQ(got.message(), want.message());
        }
        else
            EXPECT_EQ(got.message(), expected);
        // The stream must still be empty, so the tree has to be checked before the first byte goes
        // out, not while writing.
        EXPECT_EQ(fromFlat.str(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlatTextRefused, ::testing::Values(
    RefusedText{"empty", [](detail::FlatTree&) {}},
    RefusedText{"index beyond the vertices", [](detail::FlatTree& f) {
        f.vertices = new osg::Vec3Array;
        f.vertices->push_back(osg::Vec3(0, 0, 0));
        f.vertices->push_back(osg::Vec3(1, 0, 0));
        // With two vertices only 0 and 1 are valid: 2 is the first index past the end and 7 lies
        // well beyond it. The bad ones sit in the last node, behind valid content.
        const unsigned int first[] = {0}, second[] = {1, 2, 7};
        f.addNode(2, 0, 0);
        f.addNode(0, first, 1);
        f.addNode(0, second, 3);
    }},
    RefusedText{"vertex not finite", [](detail::FlatTree& f) {
        f.vertices = new osg::Vec3Array;
        f.vertices->push_back(osg::Vec3(0, 0, 0));
        // The indices of this case are all valid, so the infinite y is the only ground for
        // refusal.
        f.vertices->push_back(osg::Vec3(1, std::numeric_limits<float>::infinity(), 0));
        const unsigned int first[] = {0}, second[] = {1};
        f.addNode(2, 0, 0);
        f.addNode(0, first, 1);
        f.addNode(0, second, 1);
    }}),
    yarlo_test::CaseName());

// A cluster linked twice is written once with the toolkit's UniqueID and then
// as its Use, whether the top is held once or twice (two UniqueID lines then).
TEST(FlatClusterTree, TextOfASharedClusterIsTheClustersText)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (int i = 0; i < 4; ++i) vertices->push_back(osg::Vec3(float(i), float(i * i), 0));
    osg::ref_ptr<Cluster> root = new Cluster, shared = new Cluster, other = new Cluster;
    for (Cluster* c : {root.get(), shared.get(), other.get()}) c->setVertexData(vertices.get());
    shared->addIndexData(0);
    shared->addIndexData(1);
    other->addIndexData(2);
    // The shared cluster gets two parents, this one and the root, which makes the structure a
    // graph rather than a plain tree.
    other->addCluster(shared.get());
    root->addCluster(shared.get());
    root->addCluster(other.get());
    root->addIndexData(3);
    // Drops the local references, since the toolkit decides by reference count whether an object
    // gets a UniqueID. Kept alive here, the cluster with a single parent would count as shared
    // too.
    shared = 0;
    other = 0;
    std::string error;
    osg::ref_ptr<FlatClusterTree> flat = FlatClusterTree::fromClusters(*root, error);
    ASSERT_TRUE(flat.valid()) << error;
    // Makes sure the double link was kept as a reference; if the shared cluster had been copied
    // out, the rest would not test sharing.
    ASSERT_TRUE(flat->flat().hasReferences());
    for (bool twice : {false, true})
        for (const char* options : {"", "compact"})
        {
            SCOPED_TRACE(std::string(twice ? "held twice, " : "held once, ") + options);
            // The second pointer raises the top's reference count to two, and has to live until
            // both texts are written. In the other pass it is null and changes nothing.
            const osg::ref_ptr<Cluster> rootAgain = twice ? root : osg::ref_ptr<Cluster>();
            const osg::ref_ptr<FlatClusterTree> flatAgain = twice ? flat : osg::ref_ptr<FlatClusterTree>();
            const std::string expected = bytesOf(*root, options);
            EXPECT_EQ(bytesOf(*flat, options), expected);
            // Guards against two equal texts that both lack the sharing. Held once, the shared
            // cluster is the first to get an ID, Cluster_0; held twice, the root takes that one
            // and the shared cluster becomes Cluster_1.
            EXPECT_NE(expected.find("Use Cluster_" + std::string(twice ? "1" : "0")), std::string::npos) << expected;
        }
}

TEST(FlatClusterTree, BuildsNothingOfNoPoints)
{
    // A null array and an empty one both give a null result rather than a tree without nodes.
    EXPECT_FALSE(FlatClusterTree::buildMTree(0).valid());
    osg::ref_ptr<osg::Vec3Array> none = new osg::Vec3Array;
    EXPECT_FALSE(FlatClusterTree::buildMTree(none.get()).valid());
    EXPECT_FALSE(FlatClusterTree::buildKDTree(none.get()).valid());
}

// A file read with the "flatTree" option is the tree readObject gives without
// it, in either encoding and whichever reader takes the text; a flat tree
// saved reads back.
TEST(FlatClusterTree, ReadsWhatReadObjectReads)
{
    osgDB::ReaderWriter& rw = yarlo_test::clusterReaderWriter();
    osg::ref_ptr<osg::Vec3Array> vertices = terrain(3000, 4);
    osg::ref_ptr<FlatClusterTree> built = FlatClusterTree::buildMTree(vertices.get());
    ASSERT_TRUE(built.valid());
    for (const char* name : {"flat.clusterb", "flat.cluster"})
    {
        for (const char* how : {"", "toolkitReader"})
        {
            SCOPED_TRACE(std::string(name) + " " + how);
            // The reader option is part of the file name, so the four combinations use four
            // different files.
            const std::string file = yarlo_test::outputPath(std::string(how) + name);
            ASSERT_TRUE(rw.writeObject(*built, file, 0).success());
            TreeStatistics counted;
            osg::ref_ptr<osgDB::Options> flatOptions = new osgDB::Options(std::string("flatTree ") + how);
            // Hands the reader the address of the local statistics to fill in, so they must
            // outlive the read.
            flatOptions->setPluginData(TREE_STATISTICS_PLUGIN_DATA, &counted);
            osgDB::ReaderWriter::ReadResult flat = rw.readObject(file, flatOptions.get());
            osg::ref_ptr<osgDB::Options> plain = new osgDB::Options(how);
            osgDB::ReaderWriter::ReadResult object = rw.readObject(file, plain.get());
            // Plain pointers into the two read results, which own the objects and stay in scope to
            // the end of the pass.
            FlatClusterTree* tree = dynamic_cast<FlatClusterTree*>(flat.getObject());
            Cluster* cluster = dynamic_cast<Cluster*>(object.getObject());
            ASSERT_TRUE(tree) << flat.message();
            ASSERT_TRUE(cluster) << object.message();
            EXPECT_TRUE(counted.valid);
            yarlo_test::expectSameStatistics(counted, computeTreeStatistics(*cluster));
            yarlo_test::expectSameTree(*cluster, *tree->makeClusters());
            // Written again as binary, the tree must match the one first built. For the text file
            // this also shows that no coordinate lost precision on the way through decimal digits.
            EXPECT_TRUE(bytesOf(*tree, "binary") == bytesOf(*built, "binary"));
            std::remove(file.c_str());
        }
    }
}

// The scene of a flat tree is the scene readNode makes of its file.
TEST(FlatClusterTree, SceneIsTheReadersScene)
{
    osgDB::ReaderWriter& rw = yarlo_test::clusterReaderWriter();
    osg::ref_ptr<osg::Vec3Array> vertices = terrain(5000, 0);
    osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
    attributes->setOrigin(osg::Vec3d(500000.25, 4e6, 12));
    osg::ref_ptr<FlatClusterTree> built = FlatClusterTree::buildMTree(vertices.get(), attributes.get());
    ASSERT_TRUE(built.valid());
    const std::string file = yarlo_test::outputPath("flat-scene.clusterb");
    ASSERT_TRUE(rw.writeObject(*built, file, 0).success());
    // The read result is a temporary; the ref_ptr takes its own reference before that goes away,
    // so the node survives.
    osg::ref_ptr<osg::Node> read = rw.readNode(file, 0).getNode();
    osg::ref_ptr<osg::Node> made = built->createScene();
    // Removed as soon as it is read, ahead of the assertions, so a failing comparison leaves no
    // file behind.
    std::remove(file.c_str());
    auto* readPlace = dynamic_cast<osg::MatrixTransform*>(read.get());
    auto* madePlace = dynamic_cast<osg::MatrixTransform*>(made.get());
    ASSERT_TRUE(readPlace && madePlace);
    // The origin is carried by the transform above the cloud, so equal matrices mean both scenes
    // stand in the same place.
    EXPECT_EQ(readPlace->getMatrix(), madePlace->getMatrix());
    auto* a = dynamic_cast<ClusterCloud*>(readPlace->getChild(0));
    auto* b = dynamic_cast<ClusterCloud*>(madePlace->getChild(0));
    ASSERT_TRUE(a && b);
    // The clouds are compared by record count, exact bounds and memory use, not record by record.
    EXPECT_EQ(a->getNumRecords(), b->getNumRecords());
    EXPECT_EQ(a->getBound().center(), b->getBound().center());
    EXPECT_EQ(a->getBound().radius(), b->getBound().radius());
    EXPECT_EQ(a->getMemoryUsage(), b->getMemoryUsage());
}

} // namespace
