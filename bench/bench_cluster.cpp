// Cached bounds and centroids on a large balanced tree, and the index form of
// the distance measure on a large array.
#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/DistanceMethod>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

// A binary tree over n random points, with one vertex index per leaf. The fixed seed gives every
// run the same points. n must be at least 1, because the constructor takes the front of the last
// level as the root.
struct BalancedTree
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<Cluster> root;
    // Plain pointers in vertex order. The tree under root owns the leaves, so these stay valid
    // only while root is held.
    std::vector<Cluster*> leaves;

    explicit BalancedTree(unsigned int n)
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> coord(0.0f, 1000.0f);
        for (unsigned int i = 0; i < n; ++i) vertices->push_back(osg::Vec3(coord(rng), coord(rng), coord(rng)));
        // Bottom-up, level by level, so every dirty() walk while linking is short.
        std::vector<osg::ref_ptr<Cluster> > level;
        for (unsigned int i = 0; i < n; ++i)
        {
            osg::ref_ptr<Cluster> leaf = new Cluster;
            leaf->setVertexData(vertices.get());
            leaf->addIndexData(i);
            leaves.push_back(leaf.get());
            level.push_back(leaf);
        }
        // Each pass halves the level, rounding up, so 1,000,000 leaves take 20 passes to reach a
        // single root.
        while (level.size() > 1)
        {
            std::vector<osg::ref_ptr<Cluster> > next;
            for (size_t i = 0; i < level.size(); i += 2)
            {
                osg::ref_ptr<Cluster> parent = new Cluster;
                parent->setVertexData(vertices.get());
                parent->addCluster(level[i].get());
                // On an odd level the last cluster gets a parent of its own: 15,625 clusters make
                // 7,813 parents, the last with one child.
                if (i + 1 < level.size()) parent->addCluster(level[i + 1].get());
                next.push_back(parent);
            }
            level.swap(next);
        }
        root = level.front();
    }

    // Marks from the leaves upward, so that the next computation at the root has to visit the
    // whole tree.
    void dirtyAll()
    {
        for (Cluster* leaf : leaves) leaf->dirty();
    }
};

BalancedTree& tree()
{
    // Built on the first call and then shared by both bound benchmarks and their repetitions, so
    // changes made to its leaves carry over.
    static BalancedTree t(1000000);
    return t;
}

/// A "VmHWM:" (peak) or "VmRSS:" (current) figure of this process, in KiB.
long statusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    // Stays -1 when no line starts with the key.
    long kib = -1;
    const size_t length = std::strlen(key);
    while (std::fgets(line, sizeof(line), f))
        if (std::strncmp(line, key, length) == 0) kib = std::atol(line + length);
    std::fclose(f);
    return kib;
}

// The peak does not fall when memory is freed, so a benchmark's figure also covers whatever ran
// before it in the process.
long peakResidentKiB() { return statusKiB("VmHWM:"); }
long residentKiB() { return statusKiB("VmRSS:"); }

} // namespace

// The index form first, so that its peak resident size is not the large tree's.
static osg::ref_ptr<osg::Vec3Array> lineOf(unsigned int n)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (unsigned int i = 0; i < n; ++i) vertices->push_back(osg::Vec3(float(i), 0.5f * i, 0.0f));
    return vertices;
}

static void BM_IndexFormFirstCall(benchmark::State& state)
{
    osg::ref_ptr<osg::Vec3Array> vertices = lineOf(100000);
    // Read after the vertices exist, so the growth reported below leaves them out.
    const long before = residentKiB();
    long after = 0;
    for (auto _ : state)
    {
        // Every iteration gets a new method object, so nothing kept by an earlier one can serve
        // the timed call.
        state.PauseTiming();
        osg::ref_ptr<DistanceMethod> m = new EuclideanDistanceMethod;
        state.ResumeTiming();
        benchmark::DoNotOptimize(m->calculate(99999u, 12345u, vertices.get()));
        state.PauseTiming();
        // Must be read while m is still alive, or memory it holds could already be gone from the
        // figure.
        after = residentKiB();
        // Released here, while the timer is stopped; at the end of the scope its destructor would
        // be timed.
        m = nullptr;
        state.ResumeTiming();
    }
    // Arithmetic, not a measurement: 100,000 x 100,001 / 2 pairs at 4 bytes each come to about 20
    // GB, to set beside the measured growth.
    state.counters["table_GB"] = 100000.0 * 100001.0 / 2.0 * 4.0 / 1e9;
    state.counters["rss_growth_KiB"] = double(after - before);
    state.counters["peak_rss_MiB"] = peakResidentKiB() / 1024.0;
}
BENCHMARK(BM_IndexFormFirstCall)->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

static void BM_IndexFormCachedLookup(benchmark::State& state)
{
    osg::ref_ptr<osg::Vec3Array> vertices = lineOf(100000);
    osg::ref_ptr<DistanceMethod> m = new EuclideanDistanceMethod;
    std::vector<std::pair<unsigned int, unsigned int> > pairs;
    std::mt19937 rng(3);
    for (int k = 0; k < 1024; ++k) pairs.push_back(std::make_pair(rng() % 100000u, rng() % 100000u));
    // Asks for each pair once before timing, so the loop below only repeats earlier requests.
    for (auto& p : pairs) m->calculate(p.first, p.second, vertices.get());
    size_t k = 0;
    for (auto _ : state)
    {
        // The mask wraps k from 1024 back to 0. It works only while the number of pairs is a power
        // of two, so change both together.
        const auto& p = pairs[k++ & 1023];
        benchmark::DoNotOptimize(m->calculate(p.first, p.second, vertices.get()));
    }
    state.counters["peak_rss_MiB"] = peakResidentKiB() / 1024.0;
}
BENCHMARK(BM_IndexFormCachedLookup)->Repetitions(3)->ReportAggregatesOnly(true);

static void BM_BoundAndCentroidCold(benchmark::State& state)
{
    BalancedTree& t = tree();
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    for (auto _ : state)
    {
        state.PauseTiming();
        t.dirtyAll();
        state.ResumeTiming();
        benchmark::DoNotOptimize(t.root->computeBound());
        benchmark::DoNotOptimize(t.root->computeCentroid(euclid.get()));
    }
    state.counters["clusters"] = 2.0 * t.leaves.size() - 1;
}
BENCHMARK(BM_BoundAndCentroidCold)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

static void BM_BoundAndCentroidAfterOneLeafChange(benchmark::State& state)
{
    BalancedTree& t = tree();
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    // Brings the whole tree up to date first; otherwise the first iteration would also pay for
    // work left over from earlier changes.
    t.root->computeBound();
    t.root->computeCentroid(euclid.get());
    unsigned int k = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // 7919 shares no factor with 1,000,000, so the 2,000 iterations touch 2,000 different
        // leaves spread over the tree.
        Cluster* leaf = t.leaves[(k++ * 7919u) % t.leaves.size()];
        // Adds an index the leaf already holds, which changes its list without bringing in another
        // vertex. This happens untimed; only the recomputation at the root is measured.
        leaf->addIndexData(leaf->getIndexDataList().front());
        state.ResumeTiming();
        benchmark::DoNotOptimize(t.root->computeBound());
        benchmark::DoNotOptimize(t.root->computeCentroid(euclid.get()));
    }
}
BENCHMARK(BM_BoundAndCentroidAfterOneLeafChange)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
