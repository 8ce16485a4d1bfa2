// The brute-force builder against a plain transcription of its pass-by-pass
// scan: every pass measures every pair of top-level clusters anew.
#include "BuilderSupport.h"
#include "BruteForceOracle.h"

#include <yarlo/multiresolution/ClusterBuilder>

#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;
using namespace yarlo_test;

namespace {

struct Outcome
{
    osg::ref_ptr<Cluster> root;
    std::string tree;
    std::vector<std::string> report;
};

template<class Build>
Outcome capture(Build build, DistanceMethod* method)
{
    Outcome result;
    NotifyCapture notifications(osg::INFO);
    result.root = build();
    result.report = normalisedReport(notifications);
    result.tree = describe(result.root.get(), method);
    return result;
}

/// Builds with the builder and with the plain scan, each with its own measure,
/// and compares the whole trees (caches included) and every printed line.
void expectSameAsPlainScan(osg::Vec3Array* vertices, Measure measure, unsigned int numCluster)
{
    osg::ref_ptr<DistanceMethod> oracleMethod = makeMeasure(measure);
    osg::ref_ptr<DistanceMethod> builderMethod = makeMeasure(measure);
    const Outcome expected = capture([&] { return yarlo_test::plainScan(vertices, oracleMethod.get(), numCluster); }, oracleMethod.get());
    osg::ref_ptr<IClusterBuilder> builder = new BFClusterBuilder(vertices, builderMethod.get(), numCluster, 0);
    // The scan is compared on every vertex, coincident ones included.
    builder->setMergeDuplicates(false);
    const Outcome actual = capture([&] { return builder->build(); }, builderMethod.get());
    ASSERT_EQ(actual.tree, expected.tree);
    ASSERT_EQ(actual.report, expected.report);
}

struct Case
{
    Points points;
    Measure measure;
    const char* name;
};

/// Names the case in a failure message, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BruteForceAgainstPlainScan : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(BruteForceAgainstPlainScan, SameTreeSameReport)
{
    const Case& c = GetParam();
    std::mt19937 rng(1234 + unsigned(c.points) * 17 + unsigned(c.measure));
    for (unsigned int n : {0u, 1u, 2u, 3u, 5u, 17u, 40u, 73u})
    {
        osg::ref_ptr<osg::Vec3Array> vertices = makePoints(c.points, n, rng);
        for (unsigned int numCluster : {0u, 1u, 2u, n / 2, n, n + 1})
        {
            SCOPED_TRACE(testing::Message() << n << " vertices, count " << numCluster);
            expectSameAsPlainScan(vertices.get(), c.measure, numCluster);
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BruteForceAgainstPlainScan,
    ::testing::Values(Case{UNIFORM, EUCLIDEAN, "UniformEuclidean"}, Case{GRID, EUCLIDEAN, "GridEuclidean"},
                      Case{DUPLICATES, EUCLIDEAN, "DuplicatesEuclidean"}, Case{COLLINEAR, EUCLIDEAN, "CollinearEuclidean"},
                      Case{WITH_NAN, EUCLIDEAN, "NanEuclidean"}, Case{FAR_AWAY, EUCLIDEAN, "FarAwayEuclidean"},
                      Case{UNIFORM, LOPSIDED, "UniformLopsided"}, Case{GRID, LOPSIDED, "GridLopsided"},
                      Case{WITH_NAN, LOPSIDED, "NanLopsided"}, Case{GRID, SQUARED, "GridSquared"},
                      Case{DUPLICATES, SQUARED, "DuplicatesSquared"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(BruteForceAgainstPlainScan, ManyRandomGrids)
{
    // Many small tie-heavy inputs: the cases where bookkeeping mistakes show.
    std::mt19937 rng(99);
    for (int round = 0; round < 150; ++round)
    {
        const unsigned int n = 2 + rng() % 30;
        osg::ref_ptr<osg::Vec3Array> vertices = makePoints(round % 2 ? GRID : COLLINEAR, n, rng);
        const unsigned int numCluster = rng() % (n + 1);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " vertices, count " << numCluster);
        expectSameAsPlainScan(vertices.get(), EUCLIDEAN, numCluster);
        if (HasFatalFailure()) return;
    }
}
