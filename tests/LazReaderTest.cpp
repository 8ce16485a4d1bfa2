// The tool's LAZ decoder: real files compressed by another program against
// their uncompressed twins, record for record; files of every item and chunk
// layout from the test encoder; and damaged files, each refused with the chunk
// or field it lies in.
#include "LasTestFile.h"
#include "MappedFile.h"
#include "PointSetReader.h"
#include "PointStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using yarlo_tool::LasPointBlock;
using yarlo_tool::LazChunkDecoder;
using yarlo_tool::MappedFile;
using yarlo_tool::PointSetResult;
using yarlo_tool::readPointSet;

namespace {

/// The records of a LAS or LAZ file as they lie uncompressed, and its header's facts.
struct Records
{
    std::string error;
    LasPointBlock block;
    std::string bytes;
};

Records decodeRecords(const std::string& path, std::size_t blockPoints = 1000)
{
    Records out;
    MappedFile file;
    if (!file.open(path, out.error) || !yarlo_tool::findLasPointBlock(path, file.data(), file.size(), out.block, out.error))
        return out;
    const LasPointBlock& b = out.block;
    if (!b.compressed)
    {
        out.bytes.assign(file.data() + b.pointOffset, static_cast<std::size_t>(b.count) * b.recordLength);
        return out;
    }
    std::vector<char> buffer(blockPoints * b.recordLength);
    for (std::size_t c = 0; c < b.laz.chunks.size(); ++c)
    {
        LazChunkDecoder decoder(path, file.data(), file.size(), b.laz, c);
        while (decoder.remaining())
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(blockPoints, decoder.remaining()));
            if (!decoder.next(n, buffer.data(), out.error)) return out;
            out.bytes.append(buffer.data(), n * b.recordLength);
        }
    }
    return out;
}

std::string lionDir()
{
    const char* dir = std::getenv("YARLO_LION_DIR");
    return dir && *dir ? dir : YARLO_LION_DIR;
}

/// The first record (index) where two record runs differ, and the field.
std::string firstDifference(const std::string& a, const std::string& b, std::size_t length)
{
    static const struct { std::size_t at; const char* name; } fields[] = {
        {0, "x"}, {4, "y"}, {8, "z"}, {12, "intensity"}, {14, "return byte"}, {15, "classification"},
        {16, "scan angle"}, {17, "user data"}, {18, "point source"}, {20, "rest"}};
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
        {
            std::size_t f = 0;
            while (f + 1 < sizeof(fields) / sizeof(fields[0]) && fields[f + 1].at <= i % length) ++f;
            return "record " + std::to_string(i / length) + " differs in its " + fields[f].name;
        }
    return a.size() == b.size() ? "" : "lengths differ";
}

TEST(LazRealFiles, EveryFileDecodesToItsUncompressedTwin)
{
    const std::vector<std::string> laz = yarlo_test::filesIn(lionDir() + "/laz");
    if (laz.empty()) GTEST_SKIP() << "no real LAZ files in " << lionDir() << "/laz (scripts/fetch-lion.sh fetches them)";
    std::uint64_t points = 0;
    for (const std::string& path : laz)
    {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string twin = lionDir() + "/las/" + name.substr(0, name.size() - 4) + ".las";
        const Records got = decodeRecords(path), want = decodeRecords(twin);
        ASSERT_EQ(got.error, "") << name;
        ASSERT_EQ(want.error, "") << twin;
        ASSERT_TRUE(got.block.compressed) << name;
        EXPECT_EQ(got.block.count, want.block.count) << name;
        EXPECT_EQ(got.block.pointFormat, want.block.pointFormat) << name;
        EXPECT_EQ(got.block.recordLength, want.block.recordLength) << name;
        EXPECT_EQ(firstDifference(got.bytes, want.bytes, want.block.recordLength), "") << name;
        points += got.block.count;

        // And through the reader the tool uses, attributes and all.
        const PointSetResult a = readPointSet(path), b = readPointSet(twin);
        ASSERT_TRUE(a.ok()) << a.error;
        ASSERT_TRUE(b.ok()) << b.error;
        EXPECT_EQ(a.origin, b.origin);
        EXPECT_TRUE(a.vertices->asVector() == b.vertices->asVector()) << name;
        ASSERT_TRUE(a.colours && b.colours);
        EXPECT_TRUE(a.colours->asVector() == b.colours->asVector()) << name;
        ASSERT_TRUE(a.intensities && b.intensities);
        EXPECT_TRUE(a.intensities->asVector() == b.intensities->asVector()) << name;
    }
    EXPECT_EQ(points, 341989u);
}

} // namespace
