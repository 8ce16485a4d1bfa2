// A binary tree opened as a scene, step by step, from bytes in memory: the
// decode into the flat form, the cloud made from that, and the whole readNode
// of the stream, beside a plain copy of the same bytes. The tree is the file
// YARLO_BENCH_CLUSTERB names, or else a 1,000,000-point M-tree of terrain
// points built here.
#include "ClusterBinary.h"
#include "CloudMaker.h"
#include "FlatTree.h"

#include "Common.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/DistanceMethod>

#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

/// Reads straight from a byte array, so no timed step copies the file first.
struct MemoryBuffer : std::streambuf
{
    MemoryBuffer(const std::vector<char>& bytes)
    {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

std::vector<char> terrainTree()
{
    const unsigned int n = 1000000;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> side(0.0f, 1000.0f);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->reserve(n);
    for (unsigned int i = 0; i < n; ++i)
    {
        const float x = side(rng), y = side(rng);
        vertices->push_back(osg::Vec3(x, y, 20.0f * std::sin(x * 0.01f) * std::cos(y * 0.013f) + noise(rng)));
    }
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<MTreeClusterBuilder> builder = new MTreeClusterBuilder(vertices.get(), method.get(), 2, 0);
    osg::ref_ptr<Cluster> root;
    {
        const yarlo_test::ScopedNotifyLevel quiet(osg::WARN);
        root = builder->build();
    }
    std::stringbuf out;
    const std::string error = binary::write(*root, out);
    if (!error.empty()) std::fprintf(stderr, "bench_flat: the tree was not written: %s\n", error.c_str());
    const std::string bytes = out.str();
    return std::vector<char>(bytes.begin(), bytes.end());
}

struct Data
{
    std::vector<char> bytes;
    std::string error;
    detail::FlatTree flat;

    Data()
    {
        if (const char* path = std::getenv("YARLO_BENCH_CLUSTERB"))
        {
            std::ifstream file(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            if (!file.good() && !file.eof()) error = std::string(path) + ": cannot be read";
        }
        else
        {
            bytes = terrainTree();
        }
        MemoryBuffer buffer(bytes);
        std::istream in(&buffer);
        if (error.empty() && !binary::readFlat(in, bytes.size(), error, flat) && error.empty()) error = "not read";
    }

    /// False, with the benchmark skipped, when there is no tree to read.
    bool usable(benchmark::State& state) const
    {
        if (!error.empty()) state.SkipWithError(error.c_str());
        return error.empty();
    }

    double vertices() const { return flat.vertices.valid() ? double(flat.vertices->size()) : 0.0; }
};

Data& data()
{
    static Data d;
    return d;
}

void countVertices(benchmark::State& state)
{
    state.counters["Mvertices_per_s"] =
        benchmark::Counter(data().vertices() * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["vertices"] = data().vertices();
    state.counters["file_MB"] = double(data().bytes.size()) / 1e6;
}

/// The yardstick: the file's bytes copied once, which every decode must at
/// least do.
void BM_CopyBytes(benchmark::State& state)
{
    if (!data().usable(state)) return;
    std::vector<char> copy;
    for (auto _ : state)
    {
        copy.assign(data().bytes.begin(), data().bytes.end());
        benchmark::DoNotOptimize(copy.data());
        state.PauseTiming();
        std::vector<char>().swap(copy);
        state.ResumeTiming();
    }
    countVertices(state);
}

void BM_ReadFlat(benchmark::State& state)
{
    if (!data().usable(state)) return;
    for (auto _ : state)
    {
        MemoryBuffer buffer(data().bytes);
        std::istream in(&buffer);
        detail::FlatTree flat;
        std::string error;
        if (!binary::readFlat(in, data().bytes.size(), error, flat)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(flat.size());
        state.PauseTiming();
        flat = detail::FlatTree();
        state.ResumeTiming();
    }
    countVertices(state);
}

void BM_CloudFromFlat(benchmark::State& state)
{
    if (!data().usable(state)) return;
    for (auto _ : state)
    {
        osg::ref_ptr<ClusterCloud> cloud = detail::createClusterCloud(data().flat, 0, ClusterCloudSettings());
        if (!cloud) state.SkipWithError("no cloud made");
        state.PauseTiming();
        cloud = 0;
        state.ResumeTiming();
    }
    countVertices(state);
}

/// What the pager and readNodeFile pay after the file is open: the decode,
/// the cloud and the scene above it.
void BM_ReadNodeStream(benchmark::State& state)
{
    if (!data().usable(state)) return;
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("clusterb");
    if (!rw)
    {
        state.SkipWithError("no reader for .clusterb");
        return;
    }
    for (auto _ : state)
    {
        MemoryBuffer buffer(data().bytes);
        std::istream in(&buffer);
        osgDB::ReaderWriter::ReadResult result = rw->readNode(in, 0);
        if (!result.validNode()) state.SkipWithError(result.message().c_str());
        state.PauseTiming();
        result = osgDB::ReaderWriter::ReadResult();
        state.ResumeTiming();
    }
    countVertices(state);
}

} // namespace

BENCHMARK(BM_CopyBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudFromFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNodeStream)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
