// Exact duplicate points: a million copies of one point against a cloud of
// one point and against a million distinct points, per builder, plus the
// cost the merge step adds to a cloud with no duplicates (merging on and off).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and compare medians within one run.
#include <yarlo/multiresolution/ClusterBuilder>

#include <benchmark/benchmark.h>

#include <osg/Notify>

#include <random>

using namespace yarlo::multiresolution;

namespace {

// Each benchmark hands one of these shapes through build() to cloud(), which makes the vertex
// array once per run. The timed loop then builds a tree over that same array in every iteration,
// with merging switched on or off. ONE_POINT ignores the requested size and yields a single
// vertex.
enum Cloud { ONE_POINT, COPIES, DISTINCT, HALF_COPIES };

osg::ref_ptr<osg::Vec3Array> cloud(Cloud kind, unsigned int n)
{
    // The fixed seed gives every call with the same kind and size identical points, so runs with
    // and without merging work on the same input.
    std::mt19937 rng(20261221);
    std::uniform_real_distribution<float> coord(0.0f, 1000.0f);
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    const unsigned int count = kind == ONE_POINT ? 1 : n;
    v->reserve(count);
    for (unsigned int i = 0; i < count; ++i)
    {
        // HALF_COPIES draws at even i and repeats at odd i: point 1 copies 0 and point 3 copies 2,
        // so n = 1000000 gives 500000 drawn positions. Index 0 is even, so back() is never called
        // on an empty array.
        if (kind == COPIES) v->push_back(osg::Vec3(1.5f, 2.5f, 3.5f));
        // Every point twice: the shape of an unwelded mesh.
        else if (kind == HALF_COPIES && i % 2 == 1) v->push_back(v->back());
        else
        {
            // Named variables fix the draw order as x, y, z; as constructor arguments the calls
            // could run in any order and the points would vary by compiler.
            const float x = coord(rng), y = coord(rng), z = coord(rng);
            v->push_back(osg::Vec3(x, y, z));
        }
    }
    return v;
}

template<class Builder>
void build(benchmark::State& state, Cloud kind, bool merge)
{
    osg::setNotifyLevel(osg::WARN);
    osg::ref_ptr<osg::Vec3Array> vertices = cloud(kind, static_cast<unsigned int>(state.range(0)));
    osg::ref_ptr<DistanceMethod> measure = new EuclideanDistanceMethod;
    for (auto _ : state)
    {
        // Construction is timed along with build(), and so is the release of the tree and builder
        // when both references go out of scope at the end of the iteration.
        osg::ref_ptr<Builder> builder = new Builder(vertices.get(), measure.get(), 2, nullptr);
        builder->setMergeDuplicates(merge);
        osg::ref_ptr<Cluster> root = builder->build();
        benchmark::DoNotOptimize(root.get());
    }
    // Counts the vertices really made, so a ONE_POINT run reports one item per iteration although
    // its argument is a million.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vertices->size()));
}

const int64_t kMillion = 1000000;

void MTree_OnePoint(benchmark::State& s) { build<MTreeClusterBuilder>(s, ONE_POINT, true); }
void MTree_MillionCopies(benchmark::State& s) { build<MTreeClusterBuilder>(s, COPIES, true); }
void MTree_MillionDistinct(benchmark::State& s) { build<MTreeClusterBuilder>(s, DISTINCT, true); }
void MTree_MillionDistinctNoMerge(benchmark::State& s) { build<MTreeClusterBuilder>(s, DISTINCT, false); }
void MTree_MillionEachTwice(benchmark::State& s) { build<MTreeClusterBuilder>(s, HALF_COPIES, true); }
void Flat_OnePoint(benchmark::State& s) { build<KDTreeClusterBuilder>(s, ONE_POINT, true); }
void Flat_MillionCopies(benchmark::State& s) { build<KDTreeClusterBuilder>(s, COPIES, true); }
void Flat_MillionDistinct(benchmark::State& s) { build<KDTreeClusterBuilder>(s, DISTINCT, true); }
void Flat_MillionDistinctNoMerge(benchmark::State& s) { build<KDTreeClusterBuilder>(s, DISTINCT, false); }
void BF_OnePoint(benchmark::State& s) { build<BFClusterBuilder>(s, ONE_POINT, true); }
void BF_MillionCopies(benchmark::State& s) { build<BFClusterBuilder>(s, COPIES, true); }

} // namespace

// The argument only labels this run, since cloud() makes one point whatever the size.
BENCHMARK(MTree_OnePoint)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(MTree_MillionCopies)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(MTree_MillionDistinct)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(MTree_MillionDistinctNoMerge)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(MTree_MillionEachTwice)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(Flat_OnePoint)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(Flat_MillionCopies)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(Flat_MillionDistinct)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(Flat_MillionDistinctNoMerge)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BF_OnePoint)->Arg(kMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BF_MillionCopies)->Arg(kMillion)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
