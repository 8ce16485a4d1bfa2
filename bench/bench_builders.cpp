// The three builders on uniform points in a 1000-unit cube, beside the cost of
// just allocating as many clusters, a plain pass-by-pass brute-force scan, and
// a static KD-tree index over the same points.
//
//   bench_builders [benchmark flags]         run the benchmarks
//   bench_builders --dump-points N FILE      write the N points as raw float32 x,y,z
//                                             (so another program can use the same points)
#include <yarlo/multiresolution/ClusterBuilder>

#include "BruteForceOracle.h"
#include "Common.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <osg/Notify>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

/// The benchmark points: N uniform points in [0, 1000)^3, the same for every N-prefix run.
osg::Vec3Array* points(unsigned int n)
{
    static std::map<unsigned int, osg::ref_ptr<osg::Vec3Array> > cache;
    osg::ref_ptr<osg::Vec3Array>& entry = cache[n];
    if (!entry)
    {
        std::mt19937 rng(20261221);
        std::uniform_real_distribution<float> coord(0.0f, 1000.0f);
        entry = new osg::Vec3Array;
        entry->reserve(n);
        for (unsigned int i = 0; i < n; ++i)
        {
            const float x = coord(rng), y = coord(rng), z = coord(rng);
            entry->push_back(osg::Vec3(x, y, z));
        }
    }
    return entry.get();
}

/// 20,000 vertices one unit apart along a line, in scan order: the deepest M-tree.
osg::Vec3Array* line(unsigned int n)
{
    static osg::ref_ptr<osg::Vec3Array> vertices;
    if (!vertices || vertices->size() != n)
    {
        vertices = new osg::Vec3Array;
        for (unsigned int i = 0; i < n; ++i) vertices->push_back(osg::Vec3(float(i), 0.0f, 0.0f));
    }
    return vertices.get();
}

/// Heap bytes in use (small blocks and mapped ones).
size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

template<class Builder>
void buildOnce(benchmark::State& state, osg::Vec3Array* vertices, unsigned int numCluster)
{
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = new Builder(vertices, method.get(), numCluster, 0);
    size_t bytes = 0;
    for (auto _ : state)
    {
        const size_t before = heapInUse();
        osg::ref_ptr<Cluster> root = builder->build();
        bytes = heapInUse() - before;
        benchmark::DoNotOptimize(root.get());
        state.PauseTiming();
        root = 0;
        state.ResumeTiming();
    }
    state.counters["heap_bytes_per_vertex"] = double(bytes) / double(vertices->size());
}

void BM_BruteForce(benchmark::State& state)
{
    buildOnce<BFClusterBuilder>(state, points(state.range(0)), 1);
}
BENCHMARK(BM_BruteForce)->Arg(1000)->Arg(2000)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KdTree(benchmark::State& state)
{
    buildOnce<KDTreeClusterBuilder>(state, points(state.range(0)), 2);
}
BENCHMARK(BM_KdTree)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The heap block behind an allocation, header included.
size_t blockBytes(const void* p)
{
    return p ? malloc_usable_size(const_cast<void*>(p)) + sizeof(size_t) : 0;
}

/// Where the bytes of a built tree go, per vertex: cluster objects, the observer
/// sets that parents get for their children's weak links, list nodes, index lists.
void breakDown(benchmark::State& state, Cluster* root, size_t numVertices)
{
    // What one observer set costs, measured on a fresh object.
    size_t observerSetBytes = 0;
    {
        osg::ref_ptr<Cluster> probe = new Cluster;
        const size_t before = heapInUse();
        probe->getOrCreateObserverSet();
        observerSetBytes = heapInUse() - before;
    }
    double objects = 0, observers = 0, nodes = 0, indices = 0;
    std::vector<Cluster*> stack{root};
    while (!stack.empty())
    {
        Cluster* c = stack.back();
        stack.pop_back();
        objects += blockBytes(c);
        if (c->getObserverSet()) observers += observerSetBytes;
        if (c->getIndexDataList().capacity()) indices += blockBytes(c->getIndexDataList().data());
        for (const osg::ref_ptr<Cluster>& child : c->getClusterList())
        {
            nodes += 32;  // 2 links + 1 pointer = 24 bytes, a 32-byte heap block
            stack.push_back(child.get());
        }
    }
    const double n = double(numVertices);
    state.counters["B_objects"] = objects / n;
    state.counters["B_observer_sets"] = observers / n;
    state.counters["B_list_nodes"] = nodes / n;
    state.counters["B_index_lists"] = indices / n;
}

void BM_MTree(benchmark::State& state)
{
    osg::Vec3Array* vertices = points(state.range(0));
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = new MTreeClusterBuilder(vertices, method.get(), 2, 0);
    bool first = true;
    for (auto _ : state)
    {
        const size_t heapBefore = heapInUse();
        const size_t residentBefore = yarlo_test::residentBytes();
        osg::ref_ptr<Cluster> root = builder->build();
        state.PauseTiming();
        state.counters["heap_bytes_per_vertex"] = double(heapInUse() - heapBefore) / vertices->size();
        // Only the first build maps fresh pages; later ones reuse freed heap.
        if (first) state.counters["resident_bytes_per_vertex"] = double(yarlo_test::residentBytes() - residentBefore) / vertices->size();
        breakDown(state, root.get(), vertices->size());
        first = false;
        root = 0;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MTree)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MTreeLine(benchmark::State& state)
{
    buildOnce<MTreeClusterBuilder>(state, line(state.range(0)), 2);
}
BENCHMARK(BM_MTreeLine)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/// The floor: creating and linking as many clusters as a build makes (2N - 1 for
/// the brute-force and M-tree builders, N + 1 for the Kd-tree builder), each leaf
/// with one index, all under one root.
void BM_AllocateClusters(benchmark::State& state)
{
    osg::Vec3Array* vertices = points(1000);
    const unsigned int count = state.range(0);
    for (auto _ : state)
    {
        osg::ref_ptr<Cluster> root = new Cluster;
        root->setVertexData(vertices);
        for (unsigned int i = 1; i < count; ++i)
        {
            osg::ref_ptr<Cluster> c = new Cluster;
            c->setVertexData(vertices);
            c->addIndexData(i % 1000);
            root->addCluster(c.get());
        }
        benchmark::DoNotOptimize(root.get());
        state.PauseTiming();
        root = 0;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AllocateClusters)->Arg(2 * 1000 - 1)->Arg(2 * 2000 - 1)->Arg(2 * 10000 - 1)->Arg(2 * 20000 - 1)
    ->Arg(2 * 50000 - 1)->Arg(200000 + 1)->Arg(2 * 200000 - 1)->Arg(1000000 + 1)->Arg(2 * 1000000 - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainScan(benchmark::State& state)
{
    osg::Vec3Array* vertices = points(state.range(0));
    for (auto _ : state)
    {
        osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
        osg::ref_ptr<Cluster> root = yarlo_test::plainScan(vertices, method.get(), 1);
        benchmark::DoNotOptimize(root.get());
    }
}
BENCHMARK(BM_PlainScan)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

struct Cloud
{
    const osg::Vec3Array& vertices;
    size_t kdtree_get_point_count() const { return vertices.size(); }
    float kdtree_get_pt(size_t i, size_t dim) const { return vertices[i][dim]; }
    template<class Box> bool kdtree_get_bbox(Box&) const { return false; }
};

/// The yardstick: a static KD-tree index over the same points.
void BM_NanoflannIndex(benchmark::State& state)
{
    const Cloud cloud{*points(state.range(0))};
    typedef nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3> Index;
    for (auto _ : state)
    {
        Index index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        benchmark::DoNotOptimize(&index);
    }
}
BENCHMARK(BM_NanoflannIndex)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--dump-points") == 0)
    {
        const osg::Vec3Array* vertices = points(static_cast<unsigned int>(std::strtoul(argv[2], 0, 10)));
        FILE* file = std::fopen(argv[3], "wb");
        if (!file) { std::perror(argv[3]); return 1; }
        const size_t written = vertices->empty() ? 0 : std::fwrite(&(*vertices)[0], sizeof(osg::Vec3f), vertices->size(), file);
        const bool ok = written == vertices->size() && std::fclose(file) == 0;
        if (!ok) { std::fprintf(stderr, "could not write %s\n", argv[3]); return 1; }
        return 0;
    }
    // The builders' report lines (two per merge pass) would flood the output.
    osg::setNotifyLevel(osg::WARN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
