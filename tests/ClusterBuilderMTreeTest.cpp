// The M-tree builder's two walks against each other. With osg::INFO enabled
// the walk runs over the clusters themselves, whose boxes print the leaf-box
// warnings; otherwise it runs over a compact copy of the tree, several walks
// at a time when the measure is EuclideanDistanceMethod itself. Both must give
// the same tree, the same report, the same measure calls and the same progress.
#include "BuilderSupport.h"

#include <yarlo/multiresolution/ClusterBuilder>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;
using namespace yarlo_test;

namespace {

typedef std::array<std::uint32_t, 6> Call;   // the bits of both arguments

/// What a recorded measure saw.
struct CallLog
{
    std::vector<Call> calls;
    unsigned int indexCalls = 0;
};

/// Records every point-form call (bit for bit, so NaN arguments compare) and
/// every index-form call, then measures as `Base` does.
template<class Base>
class Recorded : public Base, public CallLog
{
    public:
        float calculate(const osg::Vec3f& a, const osg::Vec3f& b) override
        {
            Call call;
            std::memcpy(&call[0], a.ptr(), 3 * sizeof(float));
            std::memcpy(&call[3], b.ptr(), 3 * sizeof(float));
            calls.push_back(call);
            return Base::calculate(a, b);
        }

        float calculate(unsigned int i, unsigned int j, const osg::Vec3Array* vertices) override
        {
            ++indexCalls;
            return Base::calculate(i, j, vertices);
        }
};

struct Progress : public BuildProgressCallback
{
    std::vector<std::pair<std::uint64_t, std::uint64_t> > calls;
    void progress(std::uint64_t done, std::uint64_t total) override { calls.push_back({done, total}); }
};

enum MeasureKind { INLINE_EUCLIDEAN, CALLED_EUCLIDEAN, CALLED_LOPSIDED, CALLED_SQUARED };

osg::ref_ptr<DistanceMethod> measureOf(MeasureKind kind)
{
    switch (kind)
    {
        case INLINE_EUCLIDEAN: return new EuclideanDistanceMethod;
        case CALLED_EUCLIDEAN: return new Recorded<EuclideanDistanceMethod>;
        case CALLED_LOPSIDED: return new Recorded<Lopsided>;
        case CALLED_SQUARED: return new Recorded<Squared>;
    }
    return 0;
}

struct Outcome
{
    std::string tree;                   // whole tree, boxes included
    std::vector<std::string> report;    // every line but the leaf-box warnings
    std::vector<std::pair<std::uint64_t, std::uint64_t> > progress;
    std::vector<Call> calls;
    unsigned int indexCalls = 0;
    size_t clusters = 0;
    size_t dirtyBoxes = 0;              // right after the build
};

Outcome buildOnce(osg::Vec3Array* vertices, MeasureKind kind, bool withInfo)
{
    Outcome result;
    osg::ref_ptr<DistanceMethod> method = measureOf(kind);
    osg::ref_ptr<Progress> progress = new Progress;
    osg::ref_ptr<IClusterBuilder> builder = new MTreeClusterBuilder(vertices, method.get(), 3, 0);
    builder->setProgressCallback(progress.get());
    // The two walks are compared on every vertex, coincident ones included.
    builder->setMergeDuplicates(false);
    osg::ref_ptr<Cluster> root;
    {
        NotifyCapture capture(withInfo ? osg::INFO : osg::NOTICE);
        root = builder->build();
        for (const std::string& line : normalisedReport(capture))
            if (line.compare(0, 2, std::to_string(int(osg::INFO)) + " ") != 0) result.report.push_back(line);
    }
    result.progress = progress->calls;
    if (const CallLog* log = dynamic_cast<const CallLog*>(method.get()))
    {
        result.calls = log->calls;
        result.indexCalls = log->indexCalls;
    }
    for (Cluster* c : preorder(root.get()))
    {
        ++result.clusters;
        if (c->isBoundDirty()) ++result.dirtyBoxes;
    }
    {
        NotifyCapture quiet(osg::NOTICE);
        root->computeBound();
    }
    osg::ref_ptr<DistanceMethod> euclidean = new EuclideanDistanceMethod;
    result.tree = describe(root.get(), euclidean.get());
    return result;
}

void expectSameWalks(osg::Vec3Array* vertices, MeasureKind kind)
{
    const Outcome expected = buildOnce(vertices, kind, true);
    const Outcome actual = buildOnce(vertices, kind, false);
    ASSERT_EQ(actual.tree, expected.tree);
    ASSERT_EQ(actual.report, expected.report);
    ASSERT_EQ(actual.progress, expected.progress);
    ASSERT_EQ(actual.calls.size(), expected.calls.size());
    ASSERT_TRUE(actual.calls == expected.calls);
    EXPECT_EQ(actual.indexCalls, 0u);
    EXPECT_EQ(expected.indexCalls, 0u);
    if (kind != INLINE_EUCLIDEAN && vertices->size() > 2)
    {
        EXPECT_FALSE(expected.calls.empty());
    }

    // Which walk ran shows in the caches: the walk over the clusters leaves
    // every box clean but those of its last path; the copy leaves them all to
    // be computed on first use.
    if (vertices->size() > 2)
    {
        EXPECT_EQ(actual.dirtyBoxes, actual.clusters);
        EXPECT_LT(expected.dirtyBoxes, expected.clusters);
    }
}

struct Case
{
    Points points;
    MeasureKind measure;
    const char* name;
};

/// Names the case in a failure message, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MTreeWalks : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(MTreeWalks, SameTreeReportCallsAndProgress)
{
    const Case& c = GetParam();
    std::mt19937 rng(4321 + unsigned(c.points) * 31 + unsigned(c.measure));
    // Sizes around the number of walks in flight at once, and well beyond.
    for (unsigned int n : {0u, 1u, 2u, 3u, 4u, 17u, 18u, 19u, 50u, 333u, 2000u})
    {
        SCOPED_TRACE(testing::Message() << n << " vertices");
        osg::ref_ptr<osg::Vec3Array> vertices = makePoints(c.points, n, rng);
        expectSameWalks(vertices.get(), c.measure);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MTreeWalks,
    ::testing::Values(Case{UNIFORM, INLINE_EUCLIDEAN, "UniformInline"}, Case{GRID, INLINE_EUCLIDEAN, "GridInline"},
                      Case{DUPLICATES, INLINE_EUCLIDEAN, "DuplicatesInline"}, Case{COLLINEAR, INLINE_EUCLIDEAN, "CollinearInline"},
                      Case{WITH_NAN, INLINE_EUCLIDEAN, "NanInline"}, Case{FAR_AWAY, INLINE_EUCLIDEAN, "FarAwayInline"},
                      Case{SCAN_ORDER, INLINE_EUCLIDEAN, "ScanOrderInline"}, Case{WITH_INFINITY, INLINE_EUCLIDEAN, "InfinityInline"},
                      Case{UNIFORM, CALLED_EUCLIDEAN, "UniformCalled"}, Case{GRID, CALLED_LOPSIDED, "GridLopsided"},
                      Case{WITH_NAN, CALLED_LOPSIDED, "NanLopsided"}, Case{DUPLICATES, CALLED_SQUARED, "DuplicatesSquared"},
                      Case{SCAN_ORDER, CALLED_SQUARED, "ScanOrderSquared"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MTreeWalks, LargeUniformAndScanOrderClouds)
{
    // Big enough that walks in flight together often share their upper levels.
    std::mt19937 rng(77);
    for (Points points : {UNIFORM, SCAN_ORDER})
    {
        SCOPED_TRACE(int(points));
        osg::ref_ptr<osg::Vec3Array> vertices = makePoints(points, 20000, rng);
        expectSameWalks(vertices.get(), INLINE_EUCLIDEAN);
        if (HasFatalFailure()) return;
    }
}
