// libFuzzer harness of the tool's LAS and PLY point readers: any bytes as a
// file (a .las when they start with "LASF", else a .ply), read whole as
// `build` reads it and streamed in small blocks as `tile` reads it. Both
// must accept or both refuse, in one line that names the file; accepted,
// they must give the same finite points.
#include "PointSetReader.h"
#include "PointStream.h"
#include "FuzzFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    std::string g_directory;

    void removeDirectory()
    {
        ::unlink((g_directory + "/input.las").c_str());
        ::unlink((g_directory + "/input.ply").c_str());
        ::rmdir(g_directory.c_str());
    }

    /// One directory per process (libFuzzer's forked jobs each have theirs), gone at exit.
    const std::string& directory()
    {
        if (g_directory.empty())
        {
            const char* tmp = std::getenv("TMPDIR");
            std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_point_read.XXXXXX";
            if (!::mkdtemp(&name[0])) std::abort();
            g_directory = name;
            std::atexit(removeDirectory);
        }
        return g_directory;
    }

    void checkMessage(const char* reader, const std::string& path, const std::string& error)
    {
        if (error.compare(0, path.size() + 2, path + ": ") == 0 && error.size() > path.size() + 2 &&
            error.find('\n') == std::string::npos)
            return;
        std::fprintf(stderr, "the %s reader's error is not one line naming the file: '%s'\n", reader, error.c_str());
        std::abort();
    }

    bool finite(const osg::Vec3d& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool las = size >= 4 && std::memcmp(data, "LASF", 4) == 0;
    const std::string path = directory() + (las ? "/input.las" : "/input.ply");
    yarlo_fuzz::writeWhole(path, data, size);

    const yarlo_tool::PointSetResult whole = yarlo_tool::readPointSet(path);
    if (!whole.ok()) checkMessage("whole", path, whole.error);

    std::string error;
    std::vector<osg::Vec3d> streamed;
    bool streamedOk = false;
    if (std::unique_ptr<yarlo_tool::PointStream> stream = yarlo_tool::PointStream::open(path, error))
    {
        // Blocks of five, in two ranges: the ends of blocks and ranges fall anywhere.
        const std::uint64_t half = stream->size() / 2;
        streamedOk = true;
        const std::uint64_t bounds[3] = {0, half, stream->size()};
        for (int r = 0; r < 2 && streamedOk; ++r)
        {
            yarlo_tool::PointRangeReader reader(*stream, bounds[r], bounds[r + 1]);
            std::vector<osg::Vec3d> block;
            while ((streamedOk = reader.next(block, 5, error)) && !block.empty())
                streamed.insert(streamed.end(), block.begin(), block.end());
        }
    }
    if (!streamedOk) checkMessage("streamed", path, error);

    if (whole.ok() != streamedOk)
    {
        std::fprintf(stderr, "the whole and the streamed reads differ:\n  whole: %s\n  streamed: %s\n",
                     whole.ok() ? (std::to_string(whole.vertices->size()) + " points").c_str() : whole.error.c_str(),
                     streamedOk ? (std::to_string(streamed.size()) + " points").c_str() : error.c_str());
        std::abort();
    }
    if (!whole.ok()) return 0;
    if (streamed.size() != whole.vertices->size() || streamed.empty())
    {
        std::fprintf(stderr, "whole: %zu points, streamed: %zu\n", static_cast<size_t>(whole.vertices->size()), streamed.size());
        std::abort();
    }
    if (!finite(whole.origin)) std::abort();
    for (size_t i = 0; i < streamed.size(); ++i)
    {
        const osg::Vec3d w((*whole.vertices)[i]);
        if (!finite(w) || !finite(streamed[i]))
        {
            std::fprintf(stderr, "point %zu is not finite\n", i);
            std::abort();
        }
        for (int a = 0; a < 3; ++a)
        {
            // Float offsets from the origin against doubles: a rounding apart,
            // of the offset's size and of the double sums made on the way.
            const double offset = streamed[i][a] - whole.origin[a];
            const double tolerance = 1e-6 * std::max(std::fabs(w[a]), std::fabs(offset)) +
                                     1e-13 * (std::fabs(streamed[i][a]) + std::fabs(whole.origin[a])) + 1e-30;
            if (std::fabs(w[a] - offset) > tolerance)
            {
                std::fprintf(stderr, "point %zu axis %d: whole %.17g + %.17g, streamed %.17g\n", i, a, whole.origin[a], w[a],
                             streamed[i][a]);
                std::abort();
            }
        }
    }
    return 0;
}
