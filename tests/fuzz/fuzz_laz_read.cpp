// libFuzzer harness of the LAZ decoder: any bytes as a compressed LAS file.
// Where the header and chunk table are accepted, every chunk is decoded twice,
// a point at a time and in one block: both must fail alike, in one line that
// names the file and the chunk, or give the same records, each inside the
// header's bounds where the header gives them.
#include "MappedFile.h"
#include "PointStream.h"
#include "FuzzFiles.h"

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
    std::string g_path;

    void removeFile() { ::unlink(g_path.c_str()); }

    /// One file per process (libFuzzer's forked jobs each have theirs), gone at exit.
    const std::string& path()
    {
        if (g_path.empty())
        {
            const char* tmp = std::getenv("TMPDIR");
            std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_laz_read.XXXXXX";
            const int fd = ::mkstemp(&name[0]);
            if (fd < 0) std::abort();
            ::close(fd);
            g_path = name;
            std::atexit(removeFile);
        }
        return g_path;
    }

    void checkMessage(const std::string& error, const char* must)
    {
        if (error.compare(0, g_path.size() + 2, g_path + ": ") == 0 && error.find('\n') == std::string::npos &&
            (!must || error.find(must) != std::string::npos))
            return;
        std::fprintf(stderr, "the error is not one line naming the file%s%s: '%s'\n", must ? " and " : "", must ? must : "", error.c_str());
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    yarlo_fuzz::writeWhole(path(), data, size);
    std::string error;
    yarlo_tool::MappedFile file;
    if (!file.open(path(), error)) return 0;
    yarlo_tool::LasPointBlock block;
    if (!yarlo_tool::findLasPointBlock(path(), file.data(), file.size(), block, error))
    {
        checkMessage(error, nullptr);
        return 0;
    }
    // A tiny input may declare millions of points in one chunk of zeros;
    // decoding them all would only be slow, and the tests cover it.
    if (!block.compressed || block.count > 200000) return 0;
    const yarlo_tool::LazLayout& laz = block.laz;
    const size_t length = laz.recordLength;
    for (size_t c = 0; c < laz.chunks.size(); ++c)
    {
        const yarlo_tool::LazChunk& chunk = laz.chunks[c];
        std::vector<char> one(length), all(static_cast<size_t>(chunk.points) * length);
        std::string oneError, allError;
        yarlo_tool::LazChunkDecoder byPoint(path(), file.data(), file.size(), laz, c), whole(path(), file.data(), file.size(), laz, c);
        bool oneOk = true;
        for (uint64_t i = 0; oneOk && i < chunk.points; ++i)
        {
            oneOk = byPoint.next(1, one.data(), oneError);
            if (oneOk) std::memcpy(&all[static_cast<size_t>(i) * length], one.data(), length);
        }
        std::vector<char> block2(all.size());
        const bool allOk = whole.next(static_cast<size_t>(chunk.points), block2.data(), allError);
        if (oneOk != allOk)
        {
            std::fprintf(stderr, "chunk %zu: a point at a time %s, in one block %s\n", c, oneOk ? "decodes" : oneError.c_str(),
                         allOk ? "decodes" : allError.c_str());
            std::abort();
        }
        const std::string name = "chunk " + std::to_string(c) + " ";
        if (!oneOk)
        {
            checkMessage(oneError, name.c_str());
            checkMessage(allError, name.c_str());
            return 0;
        }
        if (block2 != all) std::abort();
        for (uint64_t i = 0; laz.checkBounds && i < chunk.points; ++i)
            for (int a = 0; a < 3; ++a)
            {
                int32_t v;
                std::memcpy(&v, &all[static_cast<size_t>(i) * length + 4 * a], 4);
                if (v < laz.low[a] || v > laz.high[a]) std::abort();
            }
    }
    return 0;
}
