/*
 * Drives the three cluster builders through shared checks, then through checks of their own tree
 * shapes, reports and measure calls. The shared tests take a Kind, turn it into a builder, build
 * under a NotifyCapture and compare the returned tree, the captured lines and the recorded
 * progress with expected values. The builder-specific tests build a concrete class by template
 * argument and compare shapes written as text. A capture has to be in place before the build whose
 * lines it collects, and the root must be held by a ref_ptr for as long as raw cluster pointers
 * taken from the tree are used.
 */
#include "BuilderSupport.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/TreeStatistics>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;
using namespace yarlo_test;

namespace {

// The values double as indices into the name table of kindName, so a new or moved entry has to be
// matched there and in the list of instantiated values.
enum Kind { BRUTE_FORCE, KD_TREE, M_TREE };

// Either input may be null, which the tests for missing inputs use. The result is a ref_ptr so
// that a builder used as a temporary is freed at the end of its statement.
osg::ref_ptr<IClusterBuilder> makeBuilder(Kind kind, osg::Vec3Array* vertices, DistanceMethod* method,
                                          unsigned int numCluster, osg::FloatArray* floats = 0)
{
    switch (kind)
    {
        case BRUTE_FORCE: return new BFClusterBuilder(vertices, method, numCluster, floats);
        case KD_TREE: return new KDTreeClusterBuilder(vertices, method, numCluster, floats);
        case M_TREE: return new MTreeClusterBuilder(vertices, method, numCluster, floats);
    }
    // Reached only for a value outside the enumeration; the 0 becomes an empty ref_ptr.
    return 0;
}

// The pointers are borrowed: they hold no reference, so the caller must keep the tree alive while
// using them.
std::vector<Cluster*> childrenOf(Cluster* c)
{
    std::vector<Cluster*> result;
    for (const osg::ref_ptr<Cluster>& child : c->getClusterList()) result.push_back(child.get());
    return result;
}

/// "(" children ")" or "{i}" for a leaf: the shape of a tree in one line.
std::string shape(Cluster* c)
{
    std::string out;
    // The flag marks a node whose children are already written, so only its ")" is still due. For
    // a root over leaves 0 and 1 the stack yields "(", "{0}", "{1}" and then the marked root's
    // ")".
    std::vector<std::pair<Cluster*, bool> > stack{{c, false}};
    while (!stack.empty())
    {
        std::pair<Cluster*, bool> top = stack.back();
        stack.pop_back();
        if (top.second) { out += ")"; continue; }
        Cluster* node = top.first;
        // Only the child list decides what a leaf is. A root without children therefore prints as
        // "{}", and a leaf that holds vertices 0 and 1 prints as "{0,1}".
        if (node->getClusterList().empty())
        {
            out += "{";
            for (size_t k = 0; k < node->getIndexDataList().size(); ++k)
                out += (k ? "," : "") + std::to_string(node->getIndexDataList()[k]);
            out += "}";
            continue;
        }
        out += "(";
        // Pushed below the children, so it comes off the stack after the last of their subtrees
        // has been written.
        stack.push_back({node, true});
        std::vector<Cluster*> kids = childrenOf(node);
        // Pushed in reverse so that the first child is popped first and the text keeps the order
        // of the child list.
        for (auto itr = kids.rbegin(); itr != kids.rend(); ++itr) stack.push_back({*itr, false});
    }
    return out;
}

// The raw pointer from build() is taken into the returned ref_ptr before the local builder is
// released, so the tree outlives its builder. Duplicate merging stays at the builder's default.
template<class Builder>
osg::ref_ptr<Cluster> buildWith(osg::Vec3Array* vertices, DistanceMethod* method, unsigned int numCluster)
{
    osg::ref_ptr<IClusterBuilder> builder = new Builder(vertices, method, numCluster, 0);
    return builder->build();
}

// Keeps each call in order instead of just a tally, so a test can check the first and last pair
// and that the count never falls.
struct Counter : public BuildProgressCallback
{
    std::vector<std::pair<std::uint64_t, std::uint64_t> > calls;
    void progress(std::uint64_t done, std::uint64_t total) override { calls.push_back({done, total}); }
};

class BuilderFrame : public ::testing::TestWithParam<Kind> {};

} // namespace

TEST_P(BuilderFrame, MissingInputsGiveNullAndPrintNothing)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(10, 100.0f, 1);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<Counter> counter = new Counter;
    // DEBUG_FP is the most detailed notify level, so the check for silence covers informational
    // and debug messages too.
    NotifyCapture capture(osg::DEBUG_FP);
    // The casts give all three pairs the same type, which the braced list needs to be deduced.
    for (auto inputs : {std::make_pair(vertices.get(), (DistanceMethod*)0),
                        std::make_pair((osg::Vec3Array*)0, method.get()),
                        std::make_pair((osg::Vec3Array*)0, (DistanceMethod*)0)})
    {
        osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), inputs.first, inputs.second, 3);
        builder->setProgressCallback(counter.get());
        EXPECT_EQ(builder->build(), nullptr);
    }
    EXPECT_TRUE(capture.lines().empty());
    // Not even a first call with zero progress is expected when an input is missing.
    EXPECT_TRUE(counter->calls.empty());
}

TEST_P(BuilderFrame, EveryClusterSharesTheArrayAndCount)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(40, 100.0f, 2);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), vertices.get(), method.get(), 7);
    NotifyCapture capture(osg::NOTICE);

    // Held as a plain pointer first because a ref_ptr would raise the count. A count of 0 shows
    // that neither the builder nor the tree itself keeps a counted reference to the root.
    Cluster* raw = builder->build();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->referenceCount(), 0);
    osg::ref_ptr<Cluster> root = raw;
    EXPECT_EQ(root->getParent(), nullptr);
    EXPECT_TRUE(root->getIndexDataList().empty());
    for (Cluster* c : preorder(root.get()))
    {
        EXPECT_EQ(c->getVertexData(), vertices.get());
        EXPECT_EQ(c->getNumCluster(), 7u);
    }
    expectEachVertexOnce(root.get(), vertices->size());

    // A second build is a new tree that shares only the array.
    osg::ref_ptr<Cluster> again = builder->build();
    ASSERT_TRUE(again.valid());
    EXPECT_NE(again.get(), root.get());
    // The first tree is still held here, so its addresses cannot be reused and a pointer found in
    // both lists would really be a shared cluster.
    std::vector<Cluster*> first = preorder(root.get());
    for (Cluster* c : preorder(again.get()))
        EXPECT_EQ(std::count(first.begin(), first.end(), c), 0);
    EXPECT_EQ(describe(again.get(), method.get()), describe(root.get(), method.get()));
}

TEST_P(BuilderFrame, ReleasingTheRootFreesTheTreeButNotTheArray)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(30, 100.0f, 3);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), vertices.get(), method.get(), 2);
    NotifyCapture capture(osg::NOTICE);
    // Taken while both the local ref_ptr and the builder exist, so the builder's own reference is
    // part of this number.
    const int before = vertices->referenceCount();
    // An observer does not keep the cluster alive and turns invalid when it is deleted.
    osg::observer_ptr<Cluster> leaf;
    {
        osg::ref_ptr<Cluster> root = builder->build();
        // The last node in preorder has no children, so this watches a cluster at the bottom of
        // the tree. A counted link from child to parent would form a cycle and keep it alive past
        // the block.
        leaf = preorder(root.get()).back();
        EXPECT_GT(vertices->referenceCount(), before);
    }
    EXPECT_FALSE(leaf.valid());
    EXPECT_EQ(vertices->referenceCount(), before);
    builder = 0;
    // One less than before: the builder held exactly one reference to the array, and the clusters
    // have already given theirs back.
    EXPECT_EQ(vertices->referenceCount(), before - 1);
}

TEST_P(BuilderFrame, FloatArrayAndProgressCallbackChangeNothing)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(60, 100.0f, 4);
    // Each build gets its own measure, so nothing the first build may leave in a measure can
    // influence the second.
    osg::ref_ptr<DistanceMethod> plainMethod = new EuclideanDistanceMethod;
    osg::ref_ptr<DistanceMethod> otherMethod = new EuclideanDistanceMethod;
    osg::ref_ptr<osg::FloatArray> floats = new osg::FloatArray(60);

    NotifyCapture plainCapture(osg::INFO);
    osg::ref_ptr<Cluster> plain = makeBuilder(GetParam(), vertices.get(), plainMethod.get(), 5)->build();
    // Read before the second capture starts, so the stored report contains the first build alone.
    const std::vector<std::string> plainReport = normalisedReport(plainCapture);

    NotifyCapture otherCapture(osg::INFO);
    osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), vertices.get(), otherMethod.get(), 5, floats.get());
    osg::ref_ptr<Counter> counter = new Counter;
    builder->setProgressCallback(counter.get());
    EXPECT_EQ(builder->getFloatArray(), floats.get());
    osg::ref_ptr<Cluster> other = builder->build();

    EXPECT_EQ(normalisedReport(otherCapture), plainReport);
    EXPECT_EQ(describe(other.get(), otherMethod.get()), describe(plain.get(), plainMethod.get()));
    EXPECT_FALSE(counter->calls.empty());
}

TEST_P(BuilderFrame, ProgressRunsFromZeroToTotalInFewCalls)
{
    // Sizes around the throttle's step, and a large one for the call count.
    for (unsigned int n : {0u, 1u, 2u, 3u, 199u, 201u, 450u, GetParam() == BRUTE_FORCE ? 1500u : 20000u})
    {
        SCOPED_TRACE(n);
        osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(n, 1000.0f, n);
        osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
        osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), vertices.get(), method.get(), 1);
        osg::ref_ptr<Counter> counter = new Counter;
        builder->setProgressCallback(counter.get());
        NotifyCapture capture(osg::NOTICE);
        osg::ref_ptr<Cluster> root = builder->build();

        // The unit of progress differs by builder. With a cluster count of 1 the brute-force
        // builder does n - 1 merges, the M-tree counts two units per vertex and the kd-tree one.
        // For n = 3 the totals are 2, 6 and 3; the n > 1 test keeps the unsigned subtraction from
        // wrapping at n = 0.
        const std::uint64_t total = GetParam() == BRUTE_FORCE ? (n > 1 ? n - 1 : 0) : GetParam() == M_TREE ? 2 * n : n;
        // Start and end are separate calls even when there is nothing to do: an empty input to any
        // builder reports (0, 0) twice.
        ASSERT_GE(counter->calls.size(), 2u);
        EXPECT_LE(counter->calls.size(), 205u);
        EXPECT_EQ(counter->calls.front(), std::make_pair(std::uint64_t(0), total));
        EXPECT_EQ(counter->calls.back(), std::make_pair(total, total));
        for (size_t k = 1; k < counter->calls.size(); ++k)
        {
            EXPECT_GE(counter->calls[k].first, counter->calls[k - 1].first);
            EXPECT_EQ(counter->calls[k].second, total);
        }
        // The lower bound catches a throttle that is too coarse, as the upper bound above catches
        // one that reports nearly every step.
        if (n >= 450)
        {
            EXPECT_GE(counter->calls.size(), 100u);
        }
    }
}

TEST_P(BuilderFrame, ReportStartsWithTheVertexCount)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(1000, 1000.0f, 5);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    // A cluster count of 1000 keeps the brute-force builder from merging.
    osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), vertices.get(), method.get(), 1000);
    NotifyCapture capture(osg::NOTICE);
    osg::ref_ptr<Cluster> root = builder->build();
    const std::vector<std::string> lines = noticeLines(capture);
    // At least three, not exactly three, because the brute-force builder adds its "Clusters
    // ...[done]" line before the total time. That is also why the time is looked up as the last
    // line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Num Vertices:1000");
    // The printed number is compared with the children the root has at the end, which holds for
    // the brute-force builder only while no merge has reduced them.
    EXPECT_EQ(lines[1], "Created " + std::to_string(root->getClusterList().size()) + " clusters");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the measured time open.
    EXPECT_EQ(lines.back().rfind("Total Build Time:", 0), 0u);
}

namespace {


// One row of the statistics tests. The points come from a function, so each use gets a fresh array
// that no earlier builder has seen.
struct StatisticsInput
{
    const char* name;
    std::function<osg::ref_ptr<osg::Vec3Array>()> points;
    bool merge;
    unsigned int numCluster;
    bool withDuplicates;   ///< the tree must come out with shared leaves
};

/// `n` points of which each k-th is a copy of an earlier one (k = 3), in
/// scattered order, some positions held up to five times.
osg::ref_ptr<osg::Vec3Array> pointsWithCopies(unsigned int n, unsigned int seed)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(n, 1000.0f, seed);
    std::mt19937 rng(seed);
    // The source index is always below i, so index 3 copies one of 0 to 2. Index 6 may pick index
    // 3, itself a copy, and in this way more than two vertices can end up at one position.
    for (unsigned int i = 3; i < n; i += 3) (*vertices)[i] = (*vertices)[rng() % i];
    return vertices;
}

std::vector<StatisticsInput> statisticsInputs()
{
    // Both values are captured by copy because the returned function is called long after this
    // call's arguments are gone.
    auto copies = [](unsigned int n, float x) {
        return [n, x]() {
            osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array(n);
            std::fill(vertices->begin(), vertices->end(), osg::Vec3(x, 2.0f, 3.0f));
            return vertices;
        };
    };
    return {
        {"empty", copies(0, 1.0f), true, 1, false},
        {"one point", copies(1, 1.0f), true, 1, false},
        {"two points", [] { return uniformPoints(2, 10.0f, 1); }, true, 1, false},
        {"two copies", copies(2, 1.0f), true, 1, true},
        {"two copies unmerged", copies(2, 1.0f), false, 1, false},
        {"three points", [] { return uniformPoints(3, 10.0f, 2); }, true, 1, false},
        // Indices of one to four digits, so the text sizes count digits right.
        {"distinct", [] { return uniformPoints(1200, 1000.0f, 3); }, true, 1, false},
        {"distinct, cluster count 7", [] { return uniformPoints(300, 1000.0f, 4); }, true, 7, false},
        {"with copies", [] { return pointsWithCopies(1200, 5); }, true, 1, true},
        {"with copies unmerged", [] { return pointsWithCopies(1200, 5); }, false, 1, false},
        {"all one point", copies(300, -4.0f), true, 1, true},
        // A chain as deep as there are copies for the M-tree.
        {"all one point unmerged", copies(300, -4.0f), false, 1, false},
    };
}

} // namespace

// The counts the builder hands out are those of a walk over what it returned,
// for every input, however often it builds.
TEST_P(BuilderFrame, StatisticsEqualAWalkOverTheReturnedTree)
{
    for (const StatisticsInput& input : statisticsInputs())
    {
        SCOPED_TRACE(input.name);
        osg::ref_ptr<osg::Vec3Array> vertices = input.points();
        osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
        osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), vertices.get(), method.get(), input.numCluster);
        builder->setMergeDuplicates(input.merge);
        // A builder that has not built yet must say so instead of offering zero counts as a
        // result.
        EXPECT_FALSE(builder->getTreeStatistics().valid);
        NotifyCapture capture(osg::NOTICE);
        // A second build must count afresh, not on top of the first.
        for (int round = 0; round < 2; ++round)
        {
            osg::ref_ptr<Cluster> root = builder->build();
            ASSERT_TRUE(root.valid());
            const TreeStatistics walked = computeTreeStatistics(*root);
            expectSameStatistics(builder->getTreeStatistics(), walked);
            // Merging changes how many leaves there are, not how many indices they hold: 300
            // copies of one point still count as 300 indices.
            EXPECT_EQ(walked.indices, vertices->size());
            // Checked in both directions, so coincident vertices built without merging must not be
            // counted as shared positions.
            EXPECT_EQ(walked.sharedPositions > 0, input.withDuplicates);
        }
    }
}

// The leaf boxes watched (osg::INFO on) grow the M-tree in place, a path of its own.
TEST_P(BuilderFrame, StatisticsEqualAWalkWithTheLeafBoxesWatched)
{
    osg::ref_ptr<osg::Vec3Array> vertices = pointsWithCopies(150, 6);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = makeBuilder(GetParam(), vertices.get(), method.get(), 1);
    // One builder serves both rounds, so counts left over from the merged build would show up in
    // the unmerged one.
    for (bool merge : {true, false})
    {
        SCOPED_TRACE(merge);
        builder->setMergeDuplicates(merge);
        NotifyCapture capture(osg::INFO);
        osg::ref_ptr<Cluster> root = builder->build();
        ASSERT_TRUE(root.valid());
        expectSameStatistics(builder->getTreeStatistics(), computeTreeStatistics(*root));
    }
}

TEST_P(BuilderFrame, StatisticsAreInvalidAfterABuildThatReturnsNull)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(20, 10.0f, 7);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    NotifyCapture capture(osg::NOTICE);
    // The first builder has no vertices, the second no measure; either lack alone has to make
    // build() return null.
    for (osg::ref_ptr<IClusterBuilder> builder : {makeBuilder(GetParam(), 0, method.get(), 1),
                                                  makeBuilder(GetParam(), vertices.get(), 0, 1)})
    {
        EXPECT_EQ(builder->build(), nullptr);
        EXPECT_FALSE(builder->getTreeStatistics().valid);
        // The counts must be zero as well as flagged invalid, for callers that read a count
        // without looking at the flag.
        EXPECT_EQ(builder->getTreeStatistics().clusters, 0u);
    }
}

namespace {
// Supplies the suffix of each generated test name. GoogleTest accepts only letters, digits and
// underscores there, and the names must differ from each other.
std::string kindName(const ::testing::TestParamInfo<Kind>& info)
{
    static const char* const names[] = {"BruteForce", "KdTree", "MTree"};
    return names[info.param];
}
} // namespace

INSTANTIATE_TEST_SUITE_P(AllBuilders, BuilderFrame, ::testing::Values(BRUTE_FORCE, KD_TREE, M_TREE), kindName);

// ---------------------------------------------------------------------------
// Kd-tree builder

TEST(KDTreeClusterBuilder, FlatLeavesInVertexOrderWithoutAnyDistance)
{
    // 0, a small count and one far above the 25 vertices: the kd-tree builder hands the number on
    // to its clusters, but the flat tree must look the same for each.
    for (unsigned int numCluster : {0u, 3u, 1000u})
    {
        SCOPED_TRACE(numCluster);
        osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(25, 100.0f, 6);
        osg::ref_ptr<RecordingMeasure> method = new RecordingMeasure;
        NotifyCapture capture(osg::INFO);
        osg::ref_ptr<Cluster> root = buildWith<KDTreeClusterBuilder>(vertices.get(), method.get(), numCluster);

        std::vector<Cluster*> leaves = childrenOf(root.get());
        // Fatal on a mismatch, because the loop below indexes 25 entries.
        ASSERT_EQ(leaves.size(), 25u);
        for (unsigned int i = 0; i < 25; ++i)
        {
            EXPECT_EQ(leaves[i]->getIndexDataList(), IndexDataList{i});
            EXPECT_TRUE(leaves[i]->getClusterList().empty());
            EXPECT_EQ(leaves[i]->getParent(), root.get());
            EXPECT_EQ(leaves[i]->getNumCluster(), numCluster);
        }
        // Both call forms are checked, since a distance could be asked for by position or by
        // index.
        EXPECT_TRUE(method->points.empty());
        EXPECT_EQ(method->indexCalls, 0u);
        // The leading 3 is the notify level NOTICE. Although INFO is enabled, these three lines
        // are the whole report.
        EXPECT_EQ(normalisedReport(capture),
                  (std::vector<std::string>{"3 Num Vertices:25", "3 Created 25 clusters", "3 Total Build Time:<seconds>"}));
    }
}

// ---------------------------------------------------------------------------
// M-tree builder

namespace {

// The vertex array is local, yet the returned tree stays usable because its clusters hold
// references to the array. The report is copied out only on request, while the capture still
// exists.
osg::ref_ptr<Cluster> buildMTree(const std::vector<osg::Vec3>& points, DistanceMethod* method,
                                 std::vector<std::string>* report = 0, unsigned int numCluster = 4)
{
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices(points);
    NotifyCapture capture(osg::NOTICE);
    osg::ref_ptr<Cluster> root = buildWith<MTreeClusterBuilder>(vertices.get(), method, numCluster);
    if (report) *report = normalisedReport(capture);
    return root;
}

// Counts edges from the root, so a lone root has depth 0. The explicit stack lets it measure trees
// thousands of levels deep without recursion.
size_t depthOf(Cluster* root)
{
    size_t deepest = 0;
    std::vector<std::pair<Cluster*, size_t> > stack{{root, 0}};
    while (!stack.empty())
    {
        std::pair<Cluster*, size_t> top = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, top.second);
        for (const osg::ref_ptr<Cluster>& c : top.first->getClusterList()) stack.push_back({c.get(), top.second + 1});
    }
    return deepest;
}

} // namespace

TEST(MTreeClusterBuilder, PlacementsOfAThirdVertex)
{
    // The order within the text matters: in each split the new leaf {2} stands before what was
    // there. At x = 1 the distances are 1 and 99, so the walk enters the first seed's leaf and
    // splits it; at x = 60 they are 60 and 40, so it splits the second.
    struct Case { osg::Vec3 vertex; const char* shape; };
    // Seeds at x = 0 and x = 100: the root's half diagonal is about 61.644.
    const Case cases[] = {
        {osg::Vec3(1, 0, 0), "(({2}{0}){1})"},     // nearer the first seed, within the radius
        {osg::Vec3(60, 0, 0), "({0}({2}{1}))"},    // nearer the second seed
        {osg::Vec3(50, 100, 0), "({2}({0}{1}))"},  // a tie at 111.8, beyond the radius: stops at the root
    };
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shape);
        std::vector<std::string> report;
        osg::ref_ptr<Cluster> root = buildMTree({osg::Vec3(0, 0, 0), osg::Vec3(100, 0, 0), c.vertex}, method.get(), &report);
        EXPECT_EQ(shape(root.get()), c.shape);
        // "Created 2 clusters" counts the root's children; the whole tree has five clusters, the
        // root, the one from the split and three leaves.
        EXPECT_EQ(report, (std::vector<std::string>{"3 Num Vertices:3", "3 Created 2 clusters", "3 Total Build Time:<seconds>"}));
    }

    // A nearest distance equal to the half diagonal does not enter: the walk
    // goes on only while the radius is strictly greater.
    {
        // The box around the seeds, widened by 10 on each side, has half sizes 60, 10 and 10. Its
        // radius is sqrt(3600 + 100 + 100), about 61.644.
        const float radius = osg::BoundingBox(-10, -10, -10, 110, 10, 10).radius();
        osg::ref_ptr<EuclideanDistanceMethod> euclidean = new EuclideanDistanceMethod;
        // Guards the example itself: if rounding made the distance differ from the radius by a
        // single bit, the build below would no longer test equality.
        ASSERT_EQ(euclidean->calculate(osg::Vec3f(-radius, 0, 0), osg::Vec3f(0, 0, 0)), radius);
        // The nearest seed lies exactly one radius away and the other about 161.644, so the walk
        // stops at the root, which is split as in the tie case.
        osg::ref_ptr<Cluster> root = buildMTree({osg::Vec3(0, 0, 0), osg::Vec3(100, 0, 0), osg::Vec3(-radius, 0, 0)}, method.get());
        EXPECT_EQ(shape(root.get()), "({2}({0}{1}))");
    }

    // The cluster that took over both seeds is the one made for the split.
    osg::ref_ptr<Cluster> root = buildMTree({osg::Vec3(0, 0, 0), osg::Vec3(100, 0, 0), osg::Vec3(50, 100, 0)}, method.get());
    // Index 1, because the new leaf was placed first and the cluster holding the old children
    // second.
    Cluster* s = childrenOf(root.get())[1];
    EXPECT_EQ(s->getParent(), root.get());
    for (Cluster* seed : childrenOf(s)) EXPECT_EQ(seed->getParent(), s);
    EXPECT_TRUE(root->getIndexDataList().empty());
}

TEST(MTreeClusterBuilder, FewerThanThreeVertices)
{
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    // With no vertices the root stays childless, while a single vertex still gets a leaf of its
    // own below the root. Hence "{}" against "({0})".
    struct Case { std::vector<osg::Vec3> points; const char* shape; const char* created; };
    const Case cases[] = {
        {{}, "{}", "3 Created 0 clusters"},
        {{osg::Vec3(5, 5, 5)}, "({0})", "3 Created 1 clusters"},
        {{osg::Vec3(0, 0, 0), osg::Vec3(100, 0, 0)}, "({0}{1})", "3 Created 2 clusters"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shape);
        std::vector<std::string> report;
        osg::ref_ptr<Cluster> root = buildMTree(c.points, method.get(), &report);
        EXPECT_EQ(shape(root.get()), c.shape);
        expectEachVertexOnce(root.get(), c.points.size());
        // Fatal on a mismatch because the next lines index the report. The total time line is
        // covered by this count alone.
        ASSERT_EQ(report.size(), 3u);
        EXPECT_EQ(report[0], "3 Num Vertices:" + std::to_string(c.points.size()));
        EXPECT_EQ(report[1], c.created);
    }
}

TEST(MTreeClusterBuilder, BinaryTreeOfSingleVertexLeaves)
{
    for (unsigned int seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE(seed);
        osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(500, 1000.0f, seed);
        osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
        NotifyCapture capture(osg::NOTICE);
        osg::ref_ptr<Cluster> root = buildWith<MTreeClusterBuilder>(vertices.get(), method.get(), 9);

        std::vector<Cluster*> all = preorder(root.get());
        // A tree with 500 leaves whose inner clusters have two children each has 499 inner
        // clusters, 999 in all. The formula does not fit a single vertex, where a root with one
        // child gives two clusters.
        EXPECT_EQ(all.size(), 2u * 500 - 1);
        for (Cluster* c : all)
        {
            if (c->getClusterList().empty()) EXPECT_EQ(c->getIndexDataList().size(), 1u);
            else
            {
                EXPECT_EQ(c->getClusterList().size(), 2u);
                EXPECT_TRUE(c->getIndexDataList().empty());
                for (Cluster* child : childrenOf(c)) EXPECT_EQ(child->getParent(), c);
            }
        }
        expectEachVertexOnce(root.get(), 500);
        EXPECT_EQ(capture.count(osg::NOTICE, "Created 2 clusters"), 1u);

        // The cluster count shapes nothing.
        osg::ref_ptr<DistanceMethod> other = new EuclideanDistanceMethod;
        NotifyCapture quiet(osg::NOTICE);
        // Built with count 0 where the first tree had 9, so any influence of the count would
        // change the shape.
        osg::ref_ptr<Cluster> again = buildWith<MTreeClusterBuilder>(vertices.get(), other.get(), 0);
        EXPECT_EQ(shape(again.get()), shape(root.get()));
    }
}

TEST(MTreeClusterBuilder, CachesAreCleanExceptOnTheLastPath)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(200, 1000.0f, 8);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    // With osg::INFO on, the walk runs over the clusters and fills their caches.
    NotifyCapture capture(osg::INFO);
    osg::ref_ptr<Cluster> root = buildWith<MTreeClusterBuilder>(vertices.get(), method.get(), 2);

    // The last insertion split the cluster where its walk stopped: that cluster
    // and its ancestors were marked, and its two new children never computed.
    // Every other box was computed by some walk and left clean.
    std::vector<Cluster*> all = preorder(root.get());
    // Vertices go in by index, so the leaf holding 199, the highest of the 200, comes from the
    // final insertion.
    const Cluster* last = 0;
    for (Cluster* c : all)
        if (c->getClusterList().empty() && c->getIndexDataList() == IndexDataList{199}) last = c;
    ASSERT_NE(last, nullptr);
    ASSERT_NE(last->getParent(), nullptr);
    std::set<const Cluster*> onLastPath;
    // The sibling list includes the new leaf itself, so both children of the last split are added.
    for (const osg::ref_ptr<Cluster>& sibling : last->getParent()->getClusterList()) onLastPath.insert(sibling.get());
    for (const Cluster* a = last->getParent(); a; a = a->getParent()) onLastPath.insert(a);
    // Compared as preorder positions, so a failure reads as clusters, not addresses.
    std::set<size_t> dirty, expectedDirty;
    for (size_t k = 0; k < all.size(); ++k)
    {
        if (all[k]->isBoundDirty()) dirty.insert(k);
        if (onLastPath.count(all[k])) expectedDirty.insert(k);
    }
    EXPECT_EQ(dirty, expectedDirty);
    // A split at the root would give just three: the root and its two children. More than three
    // shows that the last walk went below the root, so the test covers a real path.
    EXPECT_GT(expectedDirty.size(), 3u);

    // Recomputed boxes must equal the cached ones: the dirty flags were kept right.
    std::vector<osg::BoundingBox> cached;
    // On a clean cluster this hands back the cached box. Dirty ones get a default, invalid box,
    // which the loops below take as the sign to skip them.
    for (Cluster* c : all) cached.push_back(c->isBoundDirty() ? osg::BoundingBox() : c->computeBound());
    // All clean boxes are marked before the first is recomputed, so no recomputation can draw on
    // an old box still cached elsewhere in the tree.
    for (size_t k = 0; k < all.size(); ++k)
    {
        if (!cached[k].valid()) continue;
        all[k]->dirty();
    }
    // Lowers the level below INFO, so recomputing the flat single-vertex boxes prints no warnings.
    NotifyCapture quiet(osg::NOTICE);
    for (size_t k = 0; k < all.size(); ++k)
    {
        if (!cached[k].valid()) continue;
        const osg::BoundingBox& fresh = all[k]->computeBound();
        // Compared exactly: the same vertices must give the same bits, whether the box was filled
        // during the walk or now.
        EXPECT_EQ(fresh._min, cached[k]._min);
        EXPECT_EQ(fresh._max, cached[k]._max);
    }
}

TEST(MTreeClusterBuilder, OnlyPointFormCallsWithTheVertexFirst)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(100, 1000.0f, 9);
    osg::ref_ptr<RecordingMeasure> method = new RecordingMeasure;
    NotifyCapture capture(osg::NOTICE);
    osg::ref_ptr<Cluster> root = buildWith<MTreeClusterBuilder>(vertices.get(), method.get(), 2);
    EXPECT_EQ(method->indexCalls, 0u);
    ASSERT_FALSE(method->points.empty());
    // Vertices are inserted in order, so the first arguments run through 2..99.
    unsigned int expected = 2;
    for (const auto& call : method->points)
    {
        // Several calls in a row may carry the same vertex, so the index moves on only when the
        // argument changes, and then by one. A skipped vertex or a return to an earlier one fails
        // the assertion below. The bound keeps the index within the 100 vertices.
        if (expected < 99 && call.first != (*vertices)[expected]) ++expected;
        ASSERT_EQ(call.first, (*vertices)[expected]);
    }
    // Confirms that the walk for the final vertex also measured something; stopping early would
    // leave a smaller number.
    EXPECT_EQ(expected, 99u);
}

TEST(MTreeClusterBuilder, DeepCollinearTreesNeedNoStack)
{
    // Vertices along a line at even spacing give one step per level.
    std::vector<osg::Vec3> line;
    for (int i = 0; i < 300; ++i) line.push_back(osg::Vec3(float(i), 0, 0));
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<Cluster> root = buildMTree(line, method.get());
    // 300 leaves in a binary tree can reach depth 299 at most, so 290 means an almost pure chain.
    EXPECT_GE(depthOf(root.get()), 290u);
    expectEachVertexOnce(root.get(), 300);

    // Deep enough that one call frame per level would show under the sanitizers.
    std::vector<osg::Vec3> longLine;
    for (int i = 0; i < 4000; ++i) longLine.push_back(osg::Vec3(float(i), 0, 0));
    osg::ref_ptr<Cluster> deep = buildMTree(longLine, method.get());
    // The limit here is 3999. Releasing this tree at the end of the test also has to cope with
    // that depth.
    EXPECT_GE(depthOf(deep.get()), 3900u);
    EXPECT_EQ(preorder(deep.get()).size(), 2u * 4000 - 1);
}

TEST(MTreeClusterBuilder, LeafBoxWarningsAppearOnlyWhenInfoIsOn)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(50, 1000.0f, 10);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    {
        NotifyCapture capture(osg::INFO);
        osg::ref_ptr<Cluster> root = buildWith<MTreeClusterBuilder>(vertices.get(), method.get(), 2);
        // Single-vertex boxes are flat, and each single-vertex cluster warns once,
        // when the walk after its creation computes it: the two seeds, the 48 new
        // leaves and the clusters that took over a split leaf's vertex, but for
        // the last insertion's, which no walk looks at. Fixed for these points.
        const size_t warnings = capture.count(osg::INFO, "Warning: bounding box is not valid scaling it...");
        EXPECT_EQ(warnings, 71u);
        // With INFO on, the leaf-box warnings are the only informational text the build may print.
        EXPECT_EQ(capture.texts(osg::INFO).size(), warnings);
    }
    NotifyCapture capture(osg::NOTICE);
    osg::ref_ptr<Cluster> root = buildWith<MTreeClusterBuilder>(vertices.get(), method.get(), 2);
    // The same build without INFO prints just the vertex count, the number of clusters and the
    // total time.
    EXPECT_EQ(capture.lines().size(), 3u);
}

// ---------------------------------------------------------------------------
// Brute-force builder: worked examples (the differential test is in its own file)

TEST(BFClusterBuilder, FourVerticesOnALine)
{
    osg::ref_ptr<osg::Vec3Array> vertices =
        makeVertices({osg::Vec3(0, 0, 0), osg::Vec3(1, 0, 0), osg::Vec3(5, 0, 0), osg::Vec3(6, 0, 0)});
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    NotifyCapture capture(osg::NOTICE);
    osg::ref_ptr<Cluster> root = buildWith<BFClusterBuilder>(vertices.get(), method.get(), 2);

    // The pairs 0-1 and 5-6 are each 1 apart and the gap between them is 4. Two passes therefore
    // merge one pair each, going from 4 clusters to 3 to 2, where the count stops the scan.
    EXPECT_EQ(shape(root.get()), "(({0}{1})({2}{3}))");
    for (Cluster* c : childrenOf(root.get())) EXPECT_EQ(c->getParent(), root.get());
    EXPECT_EQ(normalisedReport(capture),
              (std::vector<std::string>{"3 Num Vertices:4", "3 Created 4 clusters",
                                        "3 4 Clusters ...", "3 Time:<seconds>",
                                        "3 3 Clusters ...", "3 Time:<seconds>",
                                        "3 2 Clusters ...[done]", "3 Total Build Time:<seconds>"}));
}

TEST(BFClusterBuilder, ClusterCountsThatStopEarly)
{
    // Each pass merges one pair, so passes equals n minus children: six vertices with count 0 end
    // at one child after five passes.
    struct Case { unsigned int n; unsigned int numCluster; size_t children; size_t passes; };
    const Case cases[] = {
        {0, 2, 0, 0},      // empty: no pass, "0 Clusters ...[done]"
        {5, 5, 5, 0},      // already at the count
        {5, 9, 5, 0},
        {3, 1, 1, 2},      // down to one cluster holding all three
        {6, 0, 1, 5},      // 0: stops at one child, never starts a pass with fewer than two
        {1, 0, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.n << " vertices, count " << c.numCluster);
        osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(c.n, 100.0f, c.n);
        osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
        NotifyCapture capture(osg::NOTICE);
        osg::ref_ptr<Cluster> root = buildWith<BFClusterBuilder>(vertices.get(), method.get(), c.numCluster);
        EXPECT_EQ(root->getClusterList().size(), c.children);
        expectEachVertexOnce(root.get(), c.n);
        // Four lines are printed whatever happens: vertex count, created clusters, [done] and
        // total time. Each pass adds its cluster count and its time, so three vertices merged to
        // one give 4 + 2 * 2 = 8 lines.
        EXPECT_EQ(capture.texts(osg::NOTICE).size(), 4 + 2 * c.passes);
        EXPECT_EQ(capture.count(osg::NOTICE, std::to_string(c.children) + " Clusters ...[done]"), 1u);
        // Without a merge the root's children are still the original leaves, so they must stand in
        // vertex order.
        if (c.passes == 0 && c.n > 0)
        {
            std::vector<Cluster*> leaves = childrenOf(root.get());
            for (unsigned int i = 0; i < c.n; ++i) EXPECT_EQ(leaves[i]->getIndexDataList(), IndexDataList{i});
        }
    }
}

TEST(BFClusterBuilder, EuclideanShortcutLeavesThePairTableUntouched)
{
    osg::ref_ptr<osg::Vec3Array> vertices = uniformPoints(50, 100.0f, 11);
    // Held by its concrete type because the size of the distance cache is asked for below.
    osg::ref_ptr<EuclideanDistanceMethod> method = new EuclideanDistanceMethod;
    NotifyCapture capture(osg::NOTICE);
    // Count 1 forces all 49 merges, so the empty cache afterwards is not the result of a scan that
    // had nothing to do.
    osg::ref_ptr<Cluster> root = buildWith<BFClusterBuilder>(vertices.get(), method.get(), 1);
    EXPECT_EQ(method->getDistanceCacheVertexCount(), 0u);
    EXPECT_EQ(root->getClusterList().size(), 1u);
}
