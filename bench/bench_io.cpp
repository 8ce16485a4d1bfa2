// Writing and reading a tree over 1,000,000 vertices through the reader/writer's
// file path, beside three yardsticks on the same numbers: printf("%.10g") and
// strtof, and the toolkit's own Output and Input on a plain block of them.
// Files go to $YARLO_BENCH_DIR (default: the current directory).
// bench/io_table.sh runs this and prints medians and ratios of one run.
#include "Common.h"

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/DistanceMethod>

#include <osgDB/Input>
#include <osgDB/Output>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>

using namespace yarlo::multiresolution;

namespace {

const unsigned int VERTICES = 1000000;

std::string benchFile(const char* name)
{
    const char* dir = std::getenv("YARLO_BENCH_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

double fileSize(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? double(info.st_size) : 0.0;
}

/// Resident-set figures of this process in kB, from /proc/self/status.
long statusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(status, line))
    {
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    }
    return 0;
}

/// Measures the peak resident set one operation adds: resets the high-water
/// mark (clear_refs 5) and reads it back afterwards. The reset is not timed:
/// handing the last iteration's heap back is no part of the operation.
struct PeakMemory
{
    long before;
    explicit PeakMemory(benchmark::State& state)
    {
        state.PauseTiming();
        // Freed heap memory stays resident unless trimmed; it would hide reuse.
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        before = statusKb("VmRSS:");
        state.ResumeTiming();
    }
    double addedMiB() const { return double(statusKb("VmHWM:") - before) / 1024.0; }
};

struct Data
{
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::ref_ptr<Cluster> root;
    /// The same numbers as one flat block: the vertices and every index in one list.
    osg::ref_ptr<Cluster> flat;
    IndexDataList indices;  // every index of the tree, in file order

    Data()
    {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> coord(-500.0f, 500.0f);
        vertices = new osg::Vec3Array;
        vertices->reserve(VERTICES);
        for (unsigned int i = 0; i < VERTICES; ++i) vertices->push_back(osg::Vec3f(coord(rng), coord(rng), coord(rng)));
        osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
        osg::ref_ptr<MTreeClusterBuilder> builder = new MTreeClusterBuilder(vertices.get(), method.get(), 2, 0);
        {
            const yarlo_test::ScopedNotifyLevel quiet(osg::WARN);
            root = builder->build();
        }

        std::vector<const Cluster*> pending(1, root.get());
        while (!pending.empty())
        {
            const Cluster* c = pending.back();
            pending.pop_back();
            indices.insert(indices.end(), c->getIndexDataList().begin(), c->getIndexDataList().end());
            const ClusterList& children = c->getClusterList();
            for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
                pending.push_back(itr->get());
        }
        flat = new Cluster;
        flat->appendIndexDataList(indices);
        flat->setVertexData(vertices.get());
    }
};

Data& data()
{
    static Data d;
    return d;
}

osgDB::ReaderWriter& readerWriter()
{
    return *osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
}

/// state.range(0): 1 for the M-tree, 0 for the flat block of the same numbers.
Cluster& subject(benchmark::State& state) { return state.range(0) ? *data().root : *data().flat; }
std::string subjectFile(benchmark::State& state) { return benchFile(state.range(0) ? "bench-tree.cluster" : "bench-flat.cluster"); }

void BM_ClusterWrite(benchmark::State& state)
{
    Cluster& root = subject(state);
    const std::string path = subjectFile(state);
    double peak = 0.0;
    for (auto _ : state)
    {
        PeakMemory memory(state);
        const osgDB::ReaderWriter::WriteResult result = readerWriter().writeObject(root, path, 0);
        if (result.status() != osgDB::ReaderWriter::WriteResult::FILE_SAVED) state.SkipWithError(result.message().c_str());
        peak = memory.addedMiB();
    }
    state.counters["file_MB"] = fileSize(path) / 1e6;
    state.counters["peak_MiB"] = peak;
}

void BM_ClusterRead(benchmark::State& state)
{
    Cluster& root = subject(state);
    const std::string path = subjectFile(state);
    if (fileSize(path) == 0) readerWriter().writeObject(root, path, 0);
    double peak = 0.0;
    for (auto _ : state)
    {
        PeakMemory memory(state);
        osgDB::ReaderWriter::ReadResult result = readerWriter().readObject(path, 0);
        if (result.status() != osgDB::ReaderWriter::ReadResult::FILE_LOADED) state.SkipWithError(result.message().c_str());
        peak = memory.addedMiB();
        state.PauseTiming();
        result = osgDB::ReaderWriter::ReadResult();
        state.ResumeTiming();
    }
    state.counters["file_MB"] = fileSize(path) / 1e6;
    state.counters["peak_MiB"] = peak;
}

/// Reads `path` once an iteration and counts the file's size, the peak memory
/// the read added and what the finished tree still holds.
void readMeasuringMemory(benchmark::State& state, const std::string& path, const osgDB::Options* options)
{
    double peak = 0.0, tree = 0.0;
    for (auto _ : state)
    {
        PeakMemory memory(state);
        osgDB::ReaderWriter::ReadResult result = readerWriter().readObject(path, options);
        if (result.status() != osgDB::ReaderWriter::ReadResult::FILE_LOADED) state.SkipWithError(result.message().c_str());
        peak = memory.addedMiB();
        state.PauseTiming();
        tree = double(statusKb("VmRSS:") - memory.before) / 1024.0;
        result = osgDB::ReaderWriter::ReadResult();
        state.ResumeTiming();
    }
    state.counters["file_MB"] = fileSize(path) / 1e6;
    state.counters["peak_MiB"] = peak;
    state.counters["tree_MiB"] = tree;
}

/// The M-tree's text read back: state.range(0) 0 for the indented file, 1 for
/// the compact one; state.range(1) 0 for the direct reader, 1 for the
/// toolkit's reader alone ("toolkitReader"), the reader text had before.
/// Also reports the resident size of the tree made (tree_MiB), for the
/// peak's goal: the finished tree plus at most a tenth.
void BM_TextRead(benchmark::State& state)
{
    const bool compact = state.range(0) != 0;
    const std::string path = benchFile(compact ? "bench-tree-compact.cluster" : "bench-tree.cluster");
    osg::ref_ptr<osgDB::Options> write = new osgDB::Options(compact ? "compact" : "");
    if (fileSize(path) == 0) readerWriter().writeObject(*data().root, path, write.get());
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options(state.range(1) ? "toolkitReader" : "");
    readMeasuringMemory(state, path, options.get());
}

/// The toolkit's field reader alone over the M-tree's file: the pace that
/// tokenizing its text sets, before any object is made.
void BM_ToolkitFieldsOfTreeFile(benchmark::State& state)
{
    const std::string path = benchFile("bench-tree.cluster");
    if (fileSize(path) == 0) readerWriter().writeObject(*data().root, path, 0);
    for (auto _ : state)
    {
        std::ifstream in(path.c_str());
        osgDB::Input fr;
        fr.attach(&in);
        size_t numbers = 0;
        while (!fr.eof())
        {
            float v;
            if (fr[0].getFloat(v)) ++numbers;
            ++fr;
        }
        benchmark::DoNotOptimize(numbers);
    }
}

/// The M-tree through the binary encoding, and the compact text it is measured against.
void BM_BinaryWrite(benchmark::State& state)
{
    const std::string path = benchFile("bench-tree.clusterb");
    double peak = 0.0;
    for (auto _ : state)
    {
        PeakMemory memory(state);
        const osgDB::ReaderWriter::WriteResult result = readerWriter().writeObject(*data().root, path, 0);
        if (result.status() != osgDB::ReaderWriter::WriteResult::FILE_SAVED) state.SkipWithError(result.message().c_str());
        peak = memory.addedMiB();
    }
    state.counters["file_MB"] = fileSize(path) / 1e6;
    state.counters["bytes_per_vertex"] = fileSize(path) / VERTICES;
    state.counters["peak_MiB"] = peak;
}

void BM_CompactTextWrite(benchmark::State& state)
{
    const std::string path = benchFile("bench-tree-compact.cluster");
    osg::ref_ptr<osgDB::Options> compact = new osgDB::Options("compact");
    for (auto _ : state)
    {
        const osgDB::ReaderWriter::WriteResult result = readerWriter().writeObject(*data().root, path, compact.get());
        if (result.status() != osgDB::ReaderWriter::WriteResult::FILE_SAVED) state.SkipWithError(result.message().c_str());
    }
    state.counters["file_MB"] = fileSize(path) / 1e6;
}

/// Also reports the resident size of the tree it made (tree_MiB), the measure
/// of the peak's goal: the finished tree plus at most a tenth.
void BM_BinaryRead(benchmark::State& state)
{
    const std::string path = benchFile("bench-tree.clusterb");
    if (fileSize(path) == 0) readerWriter().writeObject(*data().root, path, 0);
    readMeasuringMemory(state, path, 0);
    state.counters["vertices_per_s"] = benchmark::Counter(double(VERTICES), benchmark::Counter::kIsIterationInvariantRate);
}

/// Yardsticks of a read: the tree's 2N-1 clusters allocated alone (Arg 0),
/// and linked into the same tree with the same index lists and array (Arg 1),
/// the least any reader that builds the tree through Cluster's calls can do.
/// Arg 2 allocates them as Arg 0 but on a heap handed back to the system
/// first, as every read here starts: with the page faults of fresh memory.
void BM_AllocateClusters(benchmark::State& state)
{
    Data& d = data();
    // The M-tree's shape in pre-order: child count and index list per cluster.
    static std::vector<std::pair<unsigned int, const IndexDataList*> > shape;
    if (shape.empty())
    {
        std::vector<const Cluster*> pending(1, d.root.get());
        while (!pending.empty())
        {
            const Cluster* c = pending.back();
            pending.pop_back();
            shape.emplace_back(unsigned(c->getClusterList().size()), &c->getIndexDataList());
            const ClusterList& children = c->getClusterList();
            for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
                pending.push_back(itr->get());
        }
    }
    for (auto _ : state)
    {
        osg::ref_ptr<Cluster> root;
        if (state.range(0) == 2)
        {
            PeakMemory fresh(state);
        }
        if (state.range(0) != 1)
        {
            std::vector<osg::ref_ptr<Cluster> > clusters(shape.size());
            for (osg::ref_ptr<Cluster>& c : clusters) c = new Cluster;
            benchmark::DoNotOptimize(clusters.back().get());
            state.PauseTiming();
            clusters.clear();
            state.ResumeTiming();
            continue;
        }
        // Linked bottom-up, as a reader must to keep every dirty() short.
        struct Frame { osg::ref_ptr<Cluster> c; unsigned int left; };
        std::vector<Frame> stack;
        for (const auto& s : shape)
        {
            osg::ref_ptr<Cluster> c = new Cluster;
            c->setVertexData(d.vertices.get());
            for (unsigned int i : *s.second) c->addIndexData(i);
            if (s.first > 0) { stack.push_back(Frame{c, s.first}); continue; }
            while (!stack.empty())
            {
                stack.back().c->addCluster(c.get());
                if (--stack.back().left > 0) break;
                c = stack.back().c;
                stack.pop_back();
            }
            if (stack.empty()) root = c;
        }
        benchmark::DoNotOptimize(root.get());
        state.PauseTiming();
        root = 0;
        state.ResumeTiming();
    }
}

/// The tree's numbers as plain text, one vertex or index a line.
void printfWrite(const std::string& path)
{
    Data& d = data();
    FILE* f = std::fopen(path.c_str(), "w");
    for (const osg::Vec3f& v : *d.vertices) std::fprintf(f, "%.10g %.10g %.10g\n", double(v.x()), double(v.y()), double(v.z()));
    for (unsigned int i : d.indices) std::fprintf(f, "%u\n", i);
    std::fclose(f);
}

void BM_PrintfWrite(benchmark::State& state)
{
    const std::string path = benchFile("bench-printf.txt");
    for (auto _ : state) printfWrite(path);
    state.counters["file_MB"] = fileSize(path) / 1e6;
}

void BM_StrtofRead(benchmark::State& state)
{
    Data& d = data();
    const std::string path = benchFile("bench-printf.txt");
    // Interleaved runs may come here first.
    if (fileSize(path) == 0) printfWrite(path);
    for (auto _ : state)
    {
        std::ifstream in(path.c_str(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
        vertices->reserve(d.vertices->size());
        IndexDataList indices;
        indices.reserve(d.indices.size());
        char* p = &text[0];
        for (size_t i = 0; i < d.vertices->size(); ++i)
        {
            const float x = std::strtof(p, &p);
            const float y = std::strtof(p, &p);
            const float z = std::strtof(p, &p);
            vertices->push_back(osg::Vec3f(x, y, z));
        }
        for (size_t i = 0; i < d.indices.size(); ++i) indices.push_back(unsigned(std::strtoul(p, &p, 10)));
        benchmark::DoNotOptimize(vertices->back());
        benchmark::DoNotOptimize(indices.back());
    }
}

void BM_ToolkitOutputWrite(benchmark::State& state)
{
    Data& d = data();
    const std::string path = benchFile("bench-toolkit.txt");
    for (auto _ : state)
    {
        osgDB::Output fw(path.c_str());
        fw.imbue(std::locale::classic());
        fw.precision(10);
        fw.indent() << "VertexData " << d.vertices->size() << " {\n";
        fw.moveIn();
        for (const osg::Vec3f& v : *d.vertices) fw.indent() << double(v.x()) << " " << double(v.y()) << " " << double(v.z()) << "\n";
        fw.moveOut();
        fw.indent() << "}\n";
        fw.indent() << "IndexDataList " << d.indices.size() << " {\n";
        fw.moveIn();
        for (unsigned int i : d.indices) fw.indent() << i << "\n";
        fw.moveOut();
        fw.indent() << "}\n";
        fw.close();
    }
    state.counters["file_MB"] = fileSize(path) / 1e6;
}

void BM_ToolkitInputRead(benchmark::State& state)
{
    Data& d = data();
    const std::string path = benchFile("bench-toolkit.txt");
    for (auto _ : state)
    {
        std::ifstream in(path.c_str());
        osgDB::Input fr;
        fr.attach(&in);
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
        IndexDataList indices;
        if (fr.matchSequence("VertexData %i {"))
        {
            const int entry = fr[0].getNoNestedBrackets();
            vertices->reserve(d.vertices->size());
            fr += 3;
            while (!fr.eof() && fr[0].getNoNestedBrackets() > entry)
            {
                float x, y, z;
                if (fr[0].getFloat(x) && fr[1].getFloat(y) && fr[2].getFloat(z))
                {
                    vertices->push_back(osg::Vec3f(x, y, z));
                    fr += 3;
                }
                else ++fr;
            }
            ++fr;
        }
        if (fr.matchSequence("IndexDataList %i {"))
        {
            const int entry = fr[0].getNoNestedBrackets();
            fr += 3;
            while (!fr.eof() && fr[0].getNoNestedBrackets() > entry)
            {
                unsigned int i;
                if (fr[0].getUInt(i)) indices.push_back(i);
                ++fr;
            }
            ++fr;
        }
        if (vertices->size() != d.vertices->size() || indices.size() != d.indices.size())
            state.SkipWithError("toolkit block read back incomplete");
    }
}

} // namespace

BENCHMARK(BM_ClusterWrite)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_PrintfWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ToolkitOutputWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ClusterRead)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_StrtofRead)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ToolkitInputRead)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ClusterWrite)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ClusterRead)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_TextRead)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ToolkitFieldsOfTreeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_BinaryWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_CompactTextWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_BinaryRead)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_AllocateClusters)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

BENCHMARK_MAIN();
