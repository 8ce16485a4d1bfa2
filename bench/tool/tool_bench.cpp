// Reading a 1,000,000-point PLY (ascii and binary): the tool's reader against
// the toolkit's own PLY plug-in on the same files.
//
// The clouds are the demo scene with an RGB colour per point, written once
// into $YARLO_BENCH_CLOUD_DIR (default: the current directory) as
// cloud_ascii.ply and cloud_binary.ply, and reused by bench_tool.sh.
#include "DemoScene.h"
#include "MappedFile.h"
#include "PointSetReader.h"

#include <osg/Geometry>
#include <osgDB/ReadFile>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each benchmark takes its file variant from its argument, has a writer create the input before
// the timed loop, and then opens that file afresh in each iteration. Path functions and writers
// take the same flag, so a benchmark reads the file its writer made. Generation happens outside
// the loop and only when the file is absent, which keeps it out of the timings. A failed read
// leaves through SkipWithError before any counter or label is set.
const unsigned int kPoints = 1000000;

std::string cloudPath(bool binary)
{
    // An unset variable and one set to nothing both fall back to the current directory.
    const char* dir = std::getenv("YARLO_BENCH_CLOUD_DIR");
    return std::string(dir && *dir ? dir : ".") + (binary ? "/cloud_binary.ply" : "/cloud_ascii.ply");
}

void writeCloud(bool binary)
{
    const std::string path = cloudPath(binary);
    struct stat st;
    // Any existing file counts as done and its contents are not checked, so delete the old files
    // after changing kPoints or the record layout.
    if (::stat(path.c_str(), &st) == 0) return;
    osg::ref_ptr<osg::Vec3Array> points = yarlo_tool::makeDemoPointSet(kPoints);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) { std::perror(path.c_str()); std::exit(1); }
    // The header promises kPoints vertices while the loop below writes points->size() of them; the
    // two must agree.
    std::fprintf(f, "ply\nformat %s 1.0\ncomment demo scene\nelement vertex %u\nproperty float x\nproperty float y\n"
                    "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n",
                 binary ? "binary_little_endian" : "ascii", kPoints);
    for (unsigned int i = 0; i < points->size(); ++i)
    {
        const osg::Vec3& v = (*points)[i];
        // Red is the low byte of the index and green the next one: point 1000 gets 232 and 3, as 3
        // * 256 + 232 = 1000.
        const unsigned char rgb[3] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 200};
        if (binary)
        {
            // Position and colour are written separately so that no padding gets in: 12 + 3 = 15
            // bytes a record. The floats go out in the host's byte order, which matches the header
            // on a little-endian machine.
            std::fwrite(v.ptr(), sizeof(float), 3, f);
            std::fwrite(rgb, 1, 3, f);
        }
        else
            std::fprintf(f, "%.7g %.7g %.7g %u %u %u\n", v.x(), v.y(), v.z(), rgb[0], rgb[1], rgb[2]);
    }
    std::fclose(f);
}

void BM_ReadPly_Tool(benchmark::State& state)
{
    const bool binary = state.range(0) != 0;
    writeCloud(binary);
    size_t n = 0;
    for (auto _ : state)
    {
        yarlo_tool::PointSetResult r = yarlo_tool::readPointSet(cloudPath(binary));
        if (!r.ok()) { state.SkipWithError(r.error.c_str()); return; }
        n = r.vertices->size();
        benchmark::DoNotOptimize(r.vertices->front());
    }
    state.counters["points"] = static_cast<double>(n);
    state.SetLabel(binary ? "binary" : "ascii");
}

/// The same points as LAS 1.2 point format 2 (colour, intensity, class; 26
/// bytes a record) at 0.1 mm scale; colour 16-bit, or 0-255 in the 16-bit
/// fields as many writers store it.
std::string lasPath(bool eightBit = false)
{
    const char* dir = std::getenv("YARLO_BENCH_CLOUD_DIR");
    return std::string(dir && *dir ? dir : ".") + (eightBit ? "/cloud_8bit.las" : "/cloud.las");
}

void writeLasCloud(bool eightBit = false)
{
    const std::string path = lasPath(eightBit);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return;
    osg::ref_ptr<osg::Vec3Array> points = yarlo_tool::makeDemoPointSet(kPoints);
    // Fields not set below stay zero, among them the coordinate offsets.
    std::string header(227, '\0');
    // The argument's type decides how many bytes are written, hence the explicit casts at the
    // calls.
    auto put = [&header](size_t at, auto value) { std::memcpy(&header[at], &value, sizeof(value)); };
    std::memcpy(&header[0], "LASF", 4);
    header[24] = 1;
    header[25] = 2;
    put(94, uint16_t(227));
    // Point data starts right after the 227-byte header, with no variable-length records between.
    put(96, uint32_t(227));
    header[104] = 2;
    put(105, uint16_t(26));
    put(107, uint32_t(kPoints));
    // Three 8-byte doubles at 131, 139 and 147, one scale per axis; this must stay the inverse of
    // the 1e4 used for the coordinates below.
    for (int a = 0; a < 3; ++a) put(131 + 8 * a, 1e-4);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) { std::perror(path.c_str()); std::exit(1); }
    std::fwrite(header.data(), 1, header.size(), f);
    for (unsigned int i = 0; i < points->size(); ++i)
    {
        char r[26] = {0};
        for (int a = 0; a < 3; ++a)
        {
            // 12.3456 is stored as 123456. A 32-bit integer at this scale reaches about 214748
            // units either side of zero.
            const int32_t v = static_cast<int32_t>(std::lround((*points)[i][a] * 1e4));
            std::memcpy(r + 4 * a, &v, 4);
        }
        const int shift = eightBit ? 8 : 0;
        // Intensity wraps at 65536, so point 10000 stores 70000 - 65536 = 4464. For point 1000,
        // red is 232 << 8 = 59392, or 232 after the shift by 8; green is 768 or 3. Both match the
        // PLY colours.
        const uint16_t intensity = static_cast<uint16_t>(i * 7),
                       rgb[3] = {uint16_t((i & 255) << 8 >> shift), uint16_t((i & 0xff00) >> shift), uint16_t(200 << 8 >> shift)};
        std::memcpy(r + 12, &intensity, 2);
        // Values 0 to 18 fit the low five bits, which hold the class in this format; the upper
        // three are flags.
        r[15] = static_cast<char>(i % 19);
        std::memcpy(r + 20, rgb, 6);
        std::fwrite(r, 1, sizeof(r), f);
    }
    std::fclose(f);
}

void BM_ReadLas_Tool(benchmark::State& state)
{
    const bool eightBit = state.range(0) != 0;
    writeLasCloud(eightBit);
    size_t n = 0;
    for (auto _ : state)
    {
        yarlo_tool::PointSetResult r = yarlo_tool::readPointSet(lasPath(eightBit));
        // Requiring all the attributes keeps a read that skipped some of them from passing as a
        // faster one.
        if (!r.ok() || !r.colours || !r.intensities || !r.classifications) { state.SkipWithError("LAS read failed or lost attributes"); return; }
        n = r.vertices->size();
        benchmark::DoNotOptimize(r.vertices->front());
    }
    state.counters["points"] = static_cast<double>(n);
    state.SetLabel(eightBit ? "LAS 1.2 format 2, 8-bit colour" : "LAS 1.2 format 2");
}

/// The floor of a read from a mapped file: mapping it, touching each of its
/// pages once and unmapping it, nothing decoded (0: the binary PLY, 1: the LAS).
void BM_TouchPages(benchmark::State& state)
{
    const bool las = state.range(0) != 0;
    if (las) writeLasCloud();
    else writeCloud(true);
    const std::string path = las ? lasPath() : cloudPath(true);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (auto _ : state)
    {
        // Declared inside the loop so that its destruction is timed too.
        yarlo_tool::MappedFile file;
        std::string error;
        if (!file.open(path, error)) { state.SkipWithError(error.c_str()); return; }
        unsigned int sum = 0;
        // One byte per page is enough to fault the page in, and adding it to the sum keeps the
        // load from being optimised away.
        for (size_t at = 0; at < file.size(); at += page) sum += static_cast<unsigned char>(file.data()[at]);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["points"] = static_cast<double>(kPoints);
    state.SetLabel(las ? "LAS pages" : "binary PLY pages");
}

void BM_ReadPly_Toolkit(benchmark::State& state)
{
    const bool binary = state.range(0) != 0;
    writeCloud(binary);
    size_t n = 0;
    for (auto _ : state)
    {
        osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(cloudPath(binary));
        // Expects a group whose first child is a geometry; anything else yields null and is
        // reported below. The raw pointer stays valid only while node holds the scene, so it is
        // used within the iteration.
        const osg::Geometry* g = node && node->asGroup() && node->asGroup()->getNumChildren()
                                     ? node->asGroup()->getChild(0)->asGeometry() : nullptr;
        if (!g || !g->getVertexArray()) { state.SkipWithError("the toolkit read no geometry"); return; }
        n = g->getVertexArray()->getNumElements();
        benchmark::DoNotOptimize(n);
    }
    state.counters["points"] = static_cast<double>(n);
    state.SetLabel(binary ? "binary" : "ascii");
}

} // namespace

// Argument 0 or 1 selects the variant. The fixed count of 3 replaces the library's own choice of
// iterations, and only statistics over the 5 repetitions are printed.
BENCHMARK(BM_ReadPly_Tool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadLas_Tool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TouchPages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadPly_Toolkit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
