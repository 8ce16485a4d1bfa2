// Decoding LAZ against reading the same points uncompressed: 1,000,000 points
// of LAS 1.2 format 2 (RGB), a scan-like walk whose every field changes now
// and then, compressed in chunks of 50,000 by the test encoder. One thread:
// the figure is points a second a core. Run with
// --benchmark_enable_random_interleaving=true so that the two alternate, and
// compare the medians.
//
// The files are written once into $YARLO_BENCH_CLOUD_DIR (default: the
// current directory) as cloud_format2.laz and cloud_format2.las.
#include "LazTestFile.h"
#include "PointSetReader.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <sys/stat.h>

namespace {

const std::size_t kPoints = 1000000;

std::string cloudPath(const char* ext)
{
    const char* dir = std::getenv("YARLO_BENCH_CLOUD_DIR");
    return std::string(dir && *dir ? dir : ".") + "/cloud_format2." + ext;
}

void writeClouds()
{
    struct stat st;
    if (::stat(cloudPath("laz").c_str(), &st) == 0 && ::stat(cloudPath("las").c_str(), &st) == 0) return;
    yarlo_test::LasTestFile las;
    las.format = 2;
    std::mt19937 random(3);
    yarlo_test::LasTestPoint p;
    p.red = 30000; p.green = 20000; p.blue = 10000;
    for (std::size_t i = 0; i < kPoints; ++i)
    {
        p.x += static_cast<std::int32_t>(random() % 201) - 100;
        p.y += static_cast<std::int32_t>(random() % 41) - 20;
        p.z += static_cast<std::int32_t>(random() % 7) - 3;
        p.intensity = static_cast<std::uint16_t>(random() % 4096);
        if (random() % 4 == 0) p.red = static_cast<std::uint16_t>(p.red + random() % 512);
        if (random() % 4 == 0) p.green = static_cast<std::uint16_t>(p.green + random() % 512);
        if (random() % 4 == 0) p.blue = static_cast<std::uint16_t>(p.blue + random() % 512);
        las.points.push_back(p);
    }
    const std::string plain = las.bytes();
    std::ofstream(cloudPath("las"), std::ios::binary) << plain;
    yarlo_test::LazTestFile laz;
    laz.format = 2;
    const std::size_t at = 227;
    laz.records = plain.substr(at);
    std::ofstream(cloudPath("laz"), std::ios::binary) << laz.bytes();
}

void BM_ReadLasFormat2(benchmark::State& state)
{
    writeClouds();
    const std::string path = cloudPath(state.range(0) ? "laz" : "las");
    for (auto _ : state)
    {
        yarlo_tool::PointSetResult r = yarlo_tool::readLas(path);
        if (!r.ok() || r.vertices->size() != kPoints) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r.vertices);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
    state.SetLabel(state.range(0) ? "LAZ" : "LAS");
}

} // namespace

// Arg 0: uncompressed, 1: compressed.
BENCHMARK(BM_ReadLasFormat2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
