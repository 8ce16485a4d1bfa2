// How the readers put a tree together, against the plain way they replace
// (Cluster's own calls, then the top's computeBound()): the same shape, index
// lists and vertices, boxes bit for bit, dirty flags, centroid state and box
// lines, for the binary and the direct text reader. And the statistics every
// read hands its caller, against computeTreeStatistics() of the tree it gave.
#include "BinaryFile.h"
#include "IOTestSupport.h"
#include "TestSupport.h"
#include "support/ReadComparison.h"
#include "BuilderSupport.h"
#include "FlatTree.h"

#include <yarlo/multiresolution/TreeStatistics>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>

using namespace yarlo_test;
using yarlo::multiresolution::TreeStatistics;
using yarlo::multiresolution::TREE_STATISTICS_PLUGIN_DATA;
typedef osgDB::ReaderWriter::ReadResult ReadResult;
namespace detail = yarlo::multiresolution::detail;
using yarlo::multiresolution::EuclideanDistanceMethod;
using yarlo::multiresolution::IClusterBuilder;
using yarlo::multiresolution::KDTreeClusterBuilder;
using yarlo::multiresolution::MTreeClusterBuilder;
using yarlo::multiresolution::BFClusterBuilder;

namespace {

struct Source
{
    std::string name;
    osg::ref_ptr<Cluster> tree;
    /// The read gives this tree back as it is (an empty array reads back as none).
    bool readsBackAsIs;
};

/// A float of the kinds that test a box: ordinary, zero of either sign, the
/// largest and the subnormal, huge and tiny. (NaN and infinities are refused
/// by every reader and writer.)
float boxTestFloat(std::mt19937& rng)
{
    switch (rng() % 8)
    {
        case 0: return 0.0f;
        case 1: return -0.0f;
        case 2: return rng() % 2 ? std::numeric_limits<float>::denorm_min() : -std::numeric_limits<float>::denorm_min();
        case 3: return rng() % 2 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
        case 4: return rng() % 2 ? 3e38f : 1e-40f;
        default: return float(int(rng() % 2001) - 1000) / 8.0f;
    }
}

/// A random tree over `count` random vertices: any fan-out, index lists of
/// zero to three entries with repeats, on `flat` vertices all in one plane.
osg::ref_ptr<Cluster> randomTree(unsigned int seed, unsigned int size, bool flat)
{
    std::mt19937 rng(seed);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    const unsigned int count = 1 + rng() % 40;
    for (unsigned int i = 0; i < count; ++i)
        vertices->push_back(osg::Vec3f(boxTestFloat(rng), boxTestFloat(rng), flat ? 2.5f : boxTestFloat(rng)));
    std::vector<osg::ref_ptr<Cluster> > all = randomShape(rng, size);
    for (const osg::ref_ptr<Cluster>& c : all)
    {
        const unsigned int indices = rng() % 4;
        for (unsigned int i = 0; i < indices; ++i) c->addIndexData(rng() % count);
    }
    all.front()->setVertexData(vertices.get());
    return all.front();
}

/// Boxes whose minimum is +0 or -0 depending on the order they are merged
/// in: own vertices first, then the children in order.
osg::ref_ptr<Cluster> signedZeros()
{
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({osg::Vec3(0.0f, 0.0f, 0.0f), osg::Vec3(-0.0f, -0.0f, -0.0f),
                                                          osg::Vec3(1.0f, 1.0f, 1.0f)});
    osg::ref_ptr<Cluster> top = leaf({2});
    osg::ref_ptr<Cluster> minusFirst = leaf({1, 0, 2});
    osg::ref_ptr<Cluster> plusFirst = leaf({0, 1, 2});
    osg::ref_ptr<Cluster> middle = new Cluster;
    middle->addCluster(minusFirst.get());
    middle->addCluster(plusFirst.get());
    osg::ref_ptr<Cluster> other = leaf({0});
    other->addCluster(leaf({1, 2}).get());
    top->addCluster(middle.get());
    top->addCluster(other.get());
    top->setVertexData(vertices.get());
    return top;
}

/// One cluster linked below two parents at different depths, so that which
/// link counts first shows in the statistics.
osg::ref_ptr<Cluster> sharedChild()
{
    osg::ref_ptr<Cluster> top = workedExample();
    osg::ref_ptr<Cluster> shared = leaf({1});
    shared->addCluster(leaf({2, 0}).get());
    top->getClusterList().front()->addCluster(shared.get());
    osg::ref_ptr<Cluster> between = leaf({2});
    between->addCluster(shared.get());
    top->getClusterList().back()->addCluster(between.get());
    return top;
}

std::vector<Source> sources()
{
    std::vector<Source> all;
    all.push_back(Source{"worked example", workedExample(), true});
    const char* builders[] = {"brute force", "kd-tree", "M-tree", "M-tree along a line"};
    std::vector<osg::ref_ptr<Cluster> > built = builtTrees();
    for (size_t i = 0; i < built.size(); ++i) all.push_back(Source{builders[i], built[i], true});
    all.push_back(Source{"chain of 5000", chain(5000), true});
    all.push_back(Source{"balanced over 1000", balancedTree(1000), true});
    all.push_back(Source{"signed zeros", signedZeros(), true});
    all.push_back(Source{"shared child", sharedChild(), true});

    osg::ref_ptr<Cluster> noVertices = leaf({4, 9});
    noVertices->addCluster(leaf({1}).get());
    noVertices->addCluster(leaf({7, 7}).get());
    all.push_back(Source{"no vertex array", noVertices, true});
    osg::ref_ptr<Cluster> emptyVertices = leaf({});
    emptyVertices->addCluster(leaf({}).get());
    emptyVertices->setVertexData(new osg::Vec3Array);
    all.push_back(Source{"empty vertex array", emptyVertices, false});

    // Every box flat: each leaf on one vertex, all vertices in a plane.
    osg::ref_ptr<osg::Vec3Array> plane = new osg::Vec3Array;
    for (unsigned int i = 0; i < 64; ++i) plane->push_back(osg::Vec3f(float(i % 8), float(i / 8), 0.0f));
    osg::ref_ptr<Cluster> flat = balancedTree(64);
    flat->setVertexData(plane.get());
    all.push_back(Source{"flat", flat, true});

    for (unsigned int seed = 1; seed <= 16; ++seed)
        all.push_back(Source{"random " + std::to_string(seed), randomTree(seed, 1 + seed * 7, seed % 3 == 0), true});
    return all;
}

/// Compares every field; an empty string when equal.
std::string statisticsDifference(const TreeStatistics& a, const TreeStatistics& b)
{
    std::ostringstream text;
    auto field = [&text](const char* name, std::uint64_t x, std::uint64_t y) {
        if (x != y && text.str().empty()) text << name << ": " << x << " against " << y;
    };
    field("valid", a.valid, b.valid);
    field("clusters", a.clusters, b.clusters);
    field("leaves", a.leaves, b.leaves);
    field("indices", a.indices, b.indices);
    field("maxDepth", a.maxDepth, b.maxDepth);
    field("leafDepthSum", a.leafDepthSum, b.leafDepthSum);
    field("repeated", a.repeated, b.repeated);
    field("sharedPositions", a.sharedPositions, b.sharedPositions);
    field("sharedPoints", a.sharedPoints, b.sharedPoints);
    field("clusterTextBytes", a.clusterTextBytes, b.clusterTextBytes);
    field("clusterTextIndent", a.clusterTextIndent, b.clusterTextIndent);
    return text.str();
}

/// Statistics no read would count: what a failed read must leave alone.
TreeStatistics sentinel()
{
    TreeStatistics s;
    s.valid = true;
    s.clusters = 101;
    s.leaves = 102;
    s.indices = 103;
    s.maxDepth = 104;
    s.leafDepthSum = 105;
    s.repeated = 106;
    s.sharedPositions = 107;
    s.sharedPoints = 108;
    s.clusterTextBytes = 109;
    s.clusterTextIndent = 110;
    return s;
}

/// One way to read a tree: the encoding, the option string, and whether by
/// file or by stream.
struct Reading
{
    const char* name;
    const char* writeOption;
    const char* readOption;
    bool binary;
    bool byFile;
    /// The toolkit's reader has a depth limit and takes its time.
    bool shallowOnly;
};

const Reading READINGS[] = {
    {"binary file", "binary", "", true, true, false},
    {"binary stream", "binary", "", true, false, false},
    {"compact text file", "compact", "", false, true, false},
    {"compact text stream", "compact", "", false, false, false},
    {"indented text stream", "", "", false, false, true},
    {"toolkit's reader, stream", "compact", "toolkitReader", false, false, true},
};

bool shallow(const Cluster& tree)
{
    return yarlo::multiresolution::computeTreeStatistics(tree).maxDepth < 500;
}

/// Reads `bytes` the way `how` says, handing `statistics` to the read.
ReadResult readAs(const Reading& how, const std::string& bytes, TreeStatistics* statistics)
{
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options(how.readOption);
    if (statistics) options->setPluginData(TREE_STATISTICS_PLUGIN_DATA, statistics);
    if (how.byFile)
    {
        const std::string path = writeFile(outputPath(how.binary ? "assembly.clusterb" : "assembly.cluster"), bytes);
        ReadResult result = clusterReaderWriter().readObject(path, options.get());
        std::remove(path.c_str());
        return result;
    }
    std::istringstream in(bytes);
    return clusterReaderWriter().readObject(in, options.get());
}

class ReadAssembly : public ::testing::Test
{
    protected:
        void SetUp() override { clusterReaderWriter(); }
};

TEST_F(ReadAssembly, EveryReadGivesWhatThePlainAssemblyGives)
{
    size_t compared = 0;
    for (const Source& source : sources())
    {
        SCOPED_TRACE(source.name);
        BoxLines lines;
        // The oracle from the tree that was written.
        osg::ref_ptr<Cluster> plain = source.readsBackAsIs ? plainAssembly(*source.tree) : 0;
        const std::vector<std::string> plainLines = lines.take();
        const bool isShallow = shallow(*source.tree);
        for (const Reading& how : READINGS)
        {
            if (how.shallowOnly && !isShallow) continue;
            SCOPED_TRACE(how.name);
            osg::ref_ptr<osgDB::Options> writeOptions = new osgDB::Options(how.writeOption);
            const std::string bytes = writeToString(*source.tree, writeOptions.get());

            lines.take();
            TreeStatistics statistics = sentinel();
            ReadResult result = readAs(how, bytes, &statistics);
            const std::vector<std::string> readLines = lines.take();
            const bool fellBack = lines.saw("Reading cluster text with the toolkit's reader");
            ASSERT_EQ(result.status(), ReadResult::FILE_LOADED) << result.message();
            Cluster* read = dynamic_cast<Cluster*>(result.getObject());
            ASSERT_TRUE(read);

            // A text left to the toolkit's reader carries the lines of the direct attempt too.
            if (plain)
            {
                EXPECT_EQ(treeDifference(*read, *plain), "");
                if (!fellBack)
                {
                    EXPECT_EQ(readLines, plainLines);
                }
            }
            // And the oracle from the tree read.
            osg::ref_ptr<Cluster> again = plainAssembly(*read);
            EXPECT_EQ(treeDifference(*read, *again), "");
            if (!fellBack)
            {
                EXPECT_EQ(readLines, lines.take());
            }

            EXPECT_EQ(statisticsDifference(statistics, yarlo::multiresolution::computeTreeStatistics(*read)), "");
            ++compared;
        }
    }
    EXPECT_GE(compared, 150u);
}

/// The files of both fuzz corpora and of tests/data, as they are: each one
/// the library's readers take loads as the plain assembly makes its tree,
/// box lines included; every read's statistics are the walk's.
TEST_F(ReadAssembly, CorpusFilesGiveWhatThePlainAssemblyGives)
{
    std::vector<std::string> paths;
    for (const char* dir : {"/../fuzz/seeds", "/../fuzz/seeds-binary", ""})
    {
        const std::vector<std::string> found = filesIn(std::string(YARLO_TEST_DATA_DIR) + dir);
        paths.insert(paths.end(), found.begin(), found.end());
    }
    ASSERT_GE(paths.size(), 16u);
    size_t loaded = 0, assembled = 0;
    for (const std::string& path : paths)
    {
        SCOPED_TRACE(path);
        std::istringstream in(readFile(path));
        BoxLines lines;
        TreeStatistics statistics = sentinel();
        osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
        options->setPluginData(TREE_STATISTICS_PLUGIN_DATA, &statistics);
        ReadResult result = clusterReaderWriter().readObject(in, options.get());
        const std::vector<std::string> readLines = lines.take();
        const bool fellBack = lines.saw("Reading cluster text with the toolkit's reader");
        Cluster* read = result.success() ? dynamic_cast<Cluster*>(result.getObject()) : 0;
        if (!read)
        {
            EXPECT_FALSE(statistics.valid);
            statistics.valid = true;
            EXPECT_EQ(statisticsDifference(statistics, sentinel()), "") << "a failed read changed the statistics";
            continue;
        }
        ++loaded;
        // What the toolkit's reader makes is its own (a shared cluster may
        // name a parent that was discarded): only the library's readers
        // assemble.
        if (!fellBack)
        {
            ++assembled;
            osg::ref_ptr<Cluster> plain = plainAssembly(*read);
            EXPECT_EQ(treeDifference(*read, *plain), "");
            EXPECT_EQ(readLines, lines.take());
        }
        EXPECT_EQ(statisticsDifference(statistics, yarlo::multiresolution::computeTreeStatistics(*read)), "");
    }
    EXPECT_GE(loaded, 8u);
    EXPECT_GE(assembled, 6u);
}

/// Reads that fail clear `valid` and leave the rest as the caller set it,
/// whichever reader failed. A binary read that fails prints no box lines,
/// as the top's computeBound() after a whole read never ran.
TEST_F(ReadAssembly, FailedReadsOnlyClearTheStatisticsFlag)
{
    const std::string binary = writeToString(*workedExample(), osg::ref_ptr<osgDB::Options>(new osgDB::Options("binary")).get());
    // Every record read and every box computed before the count is found
    // wrong; wide clusters have records long enough for one cluster more.
    osg::ref_ptr<Cluster> wide = new Cluster;
    for (unsigned int i = 0; i < 100; ++i)
    {
        osg::ref_ptr<Cluster> c = new Cluster;
        for (unsigned int k = 0; k < 100; ++k) c->addCluster(leaf({0}).get());
        wide->addCluster(c.get());
    }
    wide->setVertexData(makeVertices({osg::Vec3(1, 2, 3)}).get());
    std::string oneMore = writeToString(*wide, osg::ref_ptr<osgDB::Options>(new osgDB::Options("binary")).get());
    putLE(oneMore, 40, 8, getLE(oneMore, 40, 8) + 1);
    oneMore = sealedHeader(oneMore);
    const struct
    {
        const char* name;
        std::string bytes;
        const char* option;
        const char* message;  ///< how the result's message begins
    } cases[] = {
        {"binary cut short", binary.substr(0, binary.size() - 3), "", "Binary cluster file is truncated"},
        {"binary with one cluster more announced", oneMore, "", "Binary cluster file is damaged: the tree has 10101 clusters"},
        {"direct text with an index beyond the vertices", "Cluster { VertexData 1 { 1 2 3 } IndexDataList 1 { 5 } }", "",
         "Vertex index 5 is out of range"},
        {"direct reader only, on text it leaves", "Cluster { Use x }", "directReader", "Not read by the direct reader"},
        {"toolkit's reader, no cluster", "Group { }", "toolkitReader", "No cluster loaded"},
        {"empty input", "", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TreeStatistics statistics = sentinel();
        osg::ref_ptr<osgDB::Options> options = new osgDB::Options(c.option);
        options->setPluginData(TREE_STATISTICS_PLUGIN_DATA, &statistics);
        std::istringstream in(c.bytes);
        BoxLines lines;
        const ReadResult result = clusterReaderWriter().readObject(in, options.get());
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.message().compare(0, std::strlen(c.message), c.message), 0) << result.message();
        if (c.bytes.compare(0, 1, binary, 0, 1) == 0)
        {
            EXPECT_EQ(lines.take(), std::vector<std::string>());
        }
        EXPECT_FALSE(statistics.valid);
        statistics.valid = true;
        EXPECT_EQ(statisticsDifference(statistics, sentinel()), "");
    }
    TreeStatistics statistics = sentinel();
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    options->setPluginData(TREE_STATISTICS_PLUGIN_DATA, &statistics);
    const ReadResult missing = clusterReaderWriter().readObject(outputPath("no-such-file.cluster"), options.get());
    EXPECT_EQ(missing.status(), ReadResult::FILE_NOT_FOUND);
    EXPECT_FALSE(statistics.valid);
}


/// The clusters of `root` in the flat tree's order: pre-order, a cluster met
/// again listed once more without its subtree (the flat tree's reference).
std::vector<Cluster*> flatOrder(Cluster* root)
{
    std::vector<Cluster*> order;
    std::unordered_set<Cluster*> seen;
    std::vector<Cluster*> pending(1, root);
    while (!pending.empty())
    {
        Cluster* c = pending.back();
        pending.pop_back();
        order.push_back(c);
        if (!seen.insert(c).second) continue;
        const ClusterList& children = c->getClusterList();
        for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
            pending.push_back(itr->get());
    }
    return order;
}

/// A copy of `tree` made by Cluster's own calls, every cache dirty, every
/// cluster on the top's array; a cluster linked twice is linked twice again.
osg::ref_ptr<Cluster> dirtyCopy(Cluster* tree)
{
    std::unordered_map<Cluster*, osg::ref_ptr<Cluster> > copies;
    std::vector<Cluster*> order;
    for (Cluster* c : flatOrder(tree))
    {
        if (copies.count(c)) continue;
        osg::ref_ptr<Cluster> copy = new Cluster;
        copy->setVertexData(tree->getVertexData());
        copy->appendIndexDataList(c->getIndexDataList());
        copies[c] = copy;
        order.push_back(c);
    }
    for (Cluster* c : order)
        for (const osg::ref_ptr<Cluster>& child : c->getClusterList()) copies[c]->addCluster(copies[child.get()].get());
    copies[tree]->setPointAttributes(tree->getPointAttributes());
    return copies[tree];
}

bool sameBits(const osg::BoundingBox& a, const osg::BoundingBox& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

/// The flat tree's boxes and centroids against the clusters' own
/// computeBound() and computeCentroid(), node for node and bit for bit, the
/// count of inflated boxes against the lines computeBound() prints, and the
/// statistics against computeTreeStatistics().
/// Returns how many of the centroids compared were found (not NO_CENTROID).
size_t expectFlatAsClusters(Cluster* tree, DistanceMethod* method, const std::string& name)
{
    SCOPED_TRACE(name);
    // As the readers leave a tree: every cluster on the top's array.
    osg::ref_ptr<osg::Vec3Array> vertices = tree->getVertexData();
    const std::vector<Cluster*> order = flatOrder(tree);
    for (Cluster* c : order) c->setVertexData(vertices.get());
    detail::FlatTree flat;
    flat.vertices = vertices;
    EXPECT_EQ(detail::flattenClusters(*tree, flat), "");
    EXPECT_EQ(flat.size(), order.size());
    if (flat.size() != order.size()) return 0;
    std::vector<osg::BoundingBox> boxes;
    const size_t inflated = flat.computeBoxes(boxes);
    std::vector<unsigned int> centroids;
    if (vertices.valid()) flat.computeCentroids(*method, boxes, centroids);

    NotifyCapture capture(osg::INFO);
    tree->computeBound();
    size_t lines = 0;
    for (const NotifyCapture::Line& line : capture.lines()) lines += line.text.find("bounding box is not valid") != std::string::npos;
    EXPECT_EQ(inflated, lines);
    size_t sawCentroids = 0;
    for (size_t k = 0; k < order.size(); ++k)
    {
        EXPECT_TRUE(sameBits(boxes[k], order[k]->computeBound())) << "node " << k;
        if (!vertices.valid()) continue;
        const unsigned int centroid = order[k]->computeCentroid(method);
        EXPECT_EQ(centroids[k], centroid) << "node " << k;
        sawCentroids += centroid != Cluster::NO_CENTROID;
    }
    TreeStatistics counted;
    if (flat.countStatistics(counted))
    {
        EXPECT_EQ(statisticsDifference(counted, computeTreeStatistics(*tree)), "");
    }
    else
    {
        EXPECT_TRUE(flat.hasReferences());
    }
    return sawCentroids;
}

TEST(FlatTree, BoxesAndCentroidsAreTheClustersOwn)
{
    size_t withReferences = 0, found = 0;
    for (const Source& source : sources())
    {
        for (Measure m : {EUCLIDEAN, LOPSIDED})
        {
            // Fresh clusters: their caches must be computed by the calls compared.
            osg::ref_ptr<Cluster> tree = source.tree;
            osg::ref_ptr<DistanceMethod> method = makeMeasure(m);
            osg::ref_ptr<Cluster> fresh = dirtyCopy(tree.get());
            const std::vector<Cluster*> order = flatOrder(fresh.get());
            withReferences += std::unordered_set<Cluster*>(order.begin(), order.end()).size() < order.size();
            found += expectFlatAsClusters(fresh.get(), method.get(), source.name + (m == EUCLIDEAN ? "" : ", lopsided"));
        }
    }
    EXPECT_GT(withReferences, 0u);
    EXPECT_GT(found, 1000u);
}

TEST(FlatTree, BoxesAndCentroidsOfBuiltTreesAreTheClustersOwn)
{
    for (Points kind : {UNIFORM, GRID, DUPLICATES, COLLINEAR, WITH_NAN, FAR_AWAY, SCAN_ORDER, WITH_INFINITY})
    {
        std::mt19937 rng(17 + kind);
        osg::ref_ptr<osg::Vec3Array> points = makePoints(kind, 700, rng);
        osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
        const osg::ref_ptr<IClusterBuilder> builders[] = {
            new KDTreeClusterBuilder(points.get(), method.get(), 2, 0),
            new MTreeClusterBuilder(points.get(), method.get(), 2, 0),
            new BFClusterBuilder(points.get(), method.get(), 4, 0),
        };
        const char* names[] = {"kd-tree", "M-tree", "brute force"};
        for (const osg::ref_ptr<IClusterBuilder>& builder : builders)
        {
            const std::string name = std::string(names[&builder - builders]) + " over points " + std::to_string(kind);
            osg::ref_ptr<Cluster> tree;
            {
                const ScopedNotifyLevel quiet(osg::WARN);
                tree = builder->build();
            }
            ASSERT_TRUE(tree.valid());
            // The builder's boxes are computed already; compared on a copy whose are not.
            osg::ref_ptr<Cluster> fresh = dirtyCopy(tree.get());
            EXPECT_GT(expectFlatAsClusters(fresh.get(), method.get(), name), 0u) << name;
        }
    }
}

} // namespace
